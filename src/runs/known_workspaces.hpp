#pragma once
// The folders a user works in, as far as the agent knows them: the sessions'
// workspaces, then the home folder.
#include <string>
#include <vector>

namespace session {
class Manager;
}

namespace runs {

// Up to 16 distinct existing folders, cleaned: each session's workspace in
// the manager's list order, then the home folder. Duplicates (the same
// cleaned path, letter case included) are dropped; missing folders are skipped.
std::vector<std::string> knownWorkspaces(session::Manager& m);

}  // namespace runs
