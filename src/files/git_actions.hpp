#pragma once
// Changes to a repository from a paired device (commit the staged changes,
// push, fetch, pull by fast-forward), never on a single request: a preview
// fingerprints the repository and stores a pending action for 5 minutes,
// the same device approves it, and only then executes it, and only while
// the repository is still as previewed.
#include "net/http.hpp"

namespace files {

void handleGitActionPreview(net::ResponseWriter& w, net::Request& r);  // /api/v1/git/actions/preview
void handleGitActionApprove(net::ResponseWriter& w, net::Request& r);  // /api/v1/git/actions/{id}/approve
void handleGitActionExecute(net::ResponseWriter& w, net::Request& r);  // /api/v1/git/actions/{id}/execute

// Tests: forget every action.
void resetGitActionsForTest();

}  // namespace files
