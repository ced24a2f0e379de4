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

// pidfd_open(2): a descriptor that turns readable when `pid` ends; -1 (errno
// set) where the kernel has none.
int pidfdOpen(pid_t pid);

// One process watched for its end: a pidfd where the kernel has them, else
// the process id and its start time (so a reused id does not count as it).
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(pid_t pid);
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Whether a process is held and has not ended (a zombie has ended).
  bool alive() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  unsigned long long start_ = 0;  // start time in clock ticks (without pidfd)
};

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  char state = '?';                // 'Z' for a zombie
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

// The live descendants of `root` (not `root` itself), at most 64 levels
// down and 4096 processes, read from the kernel's per-thread child lists
// ("/proc/<pid>/task/<tid>/children"): only the tree below `root` is read,
// never the whole process table, so asking costs the same however many
// processes the machine runs. Without those lists (a kernel built without
// them) the whole table is scanned instead.
std::vector<pid_t> descendantsOf(pid_t root);

// A live process whose name (lower-cased) equals `image` trimmed and
// lower-cased and that descends from `root` (within 64 levels); 0 when none.
// `root` itself never counts.
pid_t findDescendantImage(pid_t root, std::string_view image);
bool hasDescendantImage(pid_t root, std::string_view image);
// The same over a given table (tests, and kernels without child lists).
pid_t findDescendantImageIn(const std::vector<ProcEntry>& table, pid_t root, std::string_view image);
bool hasDescendantImageIn(const std::vector<ProcEntry>& table, pid_t root, std::string_view image);

}  // namespace platform
