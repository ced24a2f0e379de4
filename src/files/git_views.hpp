#pragma once
// The read-only git views of the repositories in the diff roots, and the
// working-tree diff. Nothing here changes a repository.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace session {
class Manager;
}

namespace files {

struct StatusHead {
  std::string branch;
  int64_t ahead = 0, behind = 0;
};
// The "## " line of `git status --porcelain=v1 -b`.
StatusHead parseStatusHead(std::string_view line);

// The "dir" parameter vetted against the diff roots; nullopt when an answer
// (400/403) was written.
std::optional<std::string> gitDir(net::ResponseWriter& w, const net::Request& r);
// 200 {"ok": false, "error": text}.
void gitFail(net::ResponseWriter& w, const std::string& error);

// Cuts a diff longer than 200000 bytes to that many bytes (a character may
// be split) followed by "\n… (truncated)"; true when it did.
bool cutDiffText(std::string& diff);

void handleGitRepos(session::Manager& m, net::ResponseWriter& w, net::Request& r);  // /api/git/repos
void handleGitStatus(net::ResponseWriter& w, net::Request& r);                      // /api/git/status
void handleGitLog(net::ResponseWriter& w, net::Request& r);                         // /api/git/log
void handleGitBranches(net::ResponseWriter& w, net::Request& r);                    // /api/git/branches
void handleGitTree(net::ResponseWriter& w, net::Request& r);                        // /api/git/tree
void handleGitBlob(net::ResponseWriter& w, net::Request& r);                        // /api/git/blob
void handleDiff(net::ResponseWriter& w, net::Request& r);                           // /api/diff
// The same, with `inSlot` (tests only) run while the diff holds its slot.
void handleDiffWith(net::ResponseWriter& w, net::Request& r, std::function<void()> inSlot);
// Tests: the diffs waiting for a slot.
size_t diffsWaitingForTest();

}  // namespace files
