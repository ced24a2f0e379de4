#pragma once
// Starting a program as another user, for the root service that keeps the
// agent's processes running in the signed-in user's session: the child
// drops to the user's groups, group and user id, gets an environment built
// only from the user's account (never the service's), reads /dev/null and
// is released to init so the service never waits for it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// The passwd entry of `uid`; nullopt when there is none.
std::optional<UserAccount> lookupUser(uid_t uid);

// HOME, USER, LOGNAME, SHELL, PATH and XDG_RUNTIME_DIR of the account.
std::vector<std::string> userEnvironment(const UserAccount& u);

// Runs "/bin/sh <script>" (an argument vector, no shell string) as `u` in
// `dir`, detached in a new session; output goes to /dev/null, the script
// keeps its own logs. Refuses root: the service must never hand its own
// rights to what it starts. Returns once the program was executed.
util::Status spawnAsUser(const UserAccount& u, const std::string& script, const std::string& dir);

}  // namespace platform
