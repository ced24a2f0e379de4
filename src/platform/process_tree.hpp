#pragma once
// Process tables read from /proc: parent links, session ids and executable
// names, for killing a console's whole process tree and for asking whether a
// program runs below a console's child.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  char state = '?';  // 'Z' for a zombie
  std::vector<std::string> names;  // lower-cased: comm, exe base name, argv[0] base name, ...
};

// Every process visible in /proc (names filled only when `withNames`).
std::vector<ProcEntry> listProcesses(bool withNames = false);

// The live (non-zombie) processes of session `sid` and every live
// descendant of `root` (which is included when alive), without duplicates.
std::vector<pid_t> processTree(pid_t root, pid_t sid);

// Sends SIGHUP (and SIGCONT, so stopped jobs see it) to the whole tree of
// `root`'s session and descendants, waits up to `grace` for them to end, then
// SIGKILLs every survivor, rescanning until none is left or `killWait`
// passed. Returns true when no process of the tree is left.
bool killProcessTree(pid_t root, std::chrono::milliseconds grace,
                     std::chrono::milliseconds killWait = std::chrono::milliseconds(3000));

// Whether a live process whose name (lower-cased) equals `image` trimmed and
// lower-cased descends from `root`: its parent links reach `root` within 64
// ancestors. `root` itself never counts.
bool hasDescendantImage(pid_t root, std::string_view image);
// The same over a given table (tests).
bool hasDescendantImageIn(const std::vector<ProcEntry>& table, pid_t root, std::string_view image);

}  // namespace platform
