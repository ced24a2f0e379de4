/*
 * Answers questions about processes from text read under /proc, in two ways. listProcesses takes a
 * snapshot of the whole table, from which processTree collects a session and its descendants and
 * findDescendantImageIn climbs parent links. descendantsOf and findDescendantImage follow the
 * kernel's child lists downwards instead, and fall back to the snapshot. Processes come and go
 * during the reading, so an entry that cannot be read is skipped, and killProcessTree scans again
 * after each pause.
 */
#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "util/strings.hpp"

namespace platform {

namespace {

// One open, one or two reads, one close: these files are read for many
// processes, often.
std::string readSmallFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() >= (64u << 10)) break;
  }
  ::close(fd);
  return out;
}

// "pid (comm) state ppid pgrp session ...": comm may hold blanks and
// parentheses, so the fields are read from the last ")".
bool parseStat(const std::string& stat, ProcEntry& e, std::string* comm, unsigned long long* startTime = nullptr) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  // The text is empty when the process ended before the read, and fails here. From "7 (a) b) S 1 7
  // 7" the first "(" and the last ")" give the name "a) b", and the rest starts at the state.
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0, pgrp = 0, sid = 0;
  if (!(rest >> e.state >> ppid >> pgrp >> sid)) return false;
  e.ppid = pid_t(ppid);
  e.sid = pid_t(sid);
  if (comm) *comm = stat.substr(open + 1, close - open - 1);
  if (startTime) {
    // Field 22 (starttime); the four above were fields 3 to 6.
    std::string skip;
    for (int i = 7; i < 22; ++i)
      if (!(rest >> skip)) return false;
    if (!(rest >> *startTime)) return false;
  }
  return true;
}

// Probed once on the calling thread's own list and kept for the life of the process, since kernel
// support does not change while it runs.
bool childListsAvailable() {
  static const bool available = [] {
    std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/children";
    return ::access(self.c_str(), R_OK) == 0;
  }();
  return available;
}

// The children of every thread of `pid`.
void appendChildren(pid_t pid, std::vector<pid_t>& out) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    std::string list = readSmallFile(dir + "/" + ent->d_name + "/children");
    const char* p = list.c_str();
    while (*p) {
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      // After the last number of "12 34 " strtol converts nothing and leaves `end` at `p`; without
      // this exit the loop would never advance.
      if (end == p) break;
      if (v > 0) out.push_back(pid_t(v));
      p = end;
    }
  }
  ::closedir(d);
}

std::string baseNameOf(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isInterpreter(std::string_view name) {
  static const char* const kNames[] = {"node", "nodejs", "python", "python3", "bun", "deno", "sh", "bash"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.starts_with("python3.");
}

// Collects the names a process may be known by, without duplicates. comm alone is not enough: the
// kernel cuts it to 15 characters and a process can change it.
void fillNames(ProcEntry& e, const std::string& dir, const std::string& comm) {
  auto add = [&](std::string n) {
    n = util::toLower(n);
    if (!n.empty() && std::find(e.names.begin(), e.names.end(), n) == e.names.end()) e.names.push_back(n);
  };
  add(comm);
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  std::string exeBase;
  if (n > 0) {
    std::string exe(buf, size_t(n));
    // The kernel appends this ten-character mark once the running executable was unlinked, as
    // after an upgrade; with it the base name would not match.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    exeBase = baseNameOf(exe);
    add(exeBase);
  }
  std::string cmdline = readSmallFile(dir + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < cmdline.size() && args.size() < 2) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) add(baseNameOf(args[0]));
  // A script run by an interpreter ("node .../codex") is named by its script.
  std::string a0 = args.empty() ? "" : util::toLower(baseNameOf(args[0]));
  // With "node /opt/codex" this adds "codex"; with "node --inspect app.js" the second argument is
  // an option, so nothing is added. Both names are tested since argv[0] is free text and the exe
  // link may be unreadable.
  if (args.size() > 1 && !args[1].starts_with("-") && (isInterpreter(util::toLower(exeBase)) || isInterpreter(a0)))
    add(baseNameOf(args[1]));
}

}  // namespace

std::vector<ProcEntry> listProcesses(bool withNames) {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (struct dirent* ent = ::readdir(d)) {
    const char* nm = ent->d_name;
    if (*nm < '0' || *nm > '9') continue;
    auto pid = util::parseInt(nm);
    if (!pid || *pid <= 0) continue;
    std::string dir = std::string("/proc/") + nm;
    ProcEntry e;
    std::string comm;
    if (!parseStat(readSmallFile(dir + "/stat"), e, &comm)) continue;
    e.pid = pid_t(*pid);
    if (withNames) fillNames(e, dir, comm);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

// Joins two searches over one snapshot: the session scan finds processes whose parent has exited
// and which hang elsewhere now, the descent finds children that started a session of their own. An
// id of 0 switches its search off; the result is in ascending order of id.
std::vector<pid_t> processTree(pid_t root, pid_t sid) {
  auto table = listProcesses(false);
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::unordered_map<pid_t, char> state;
  for (const auto& e : table) {
    children[e.ppid].push_back(e.pid);
    state[e.pid] = e.state;
  }
  std::set<pid_t> found;
  if (sid > 0)
    for (const auto& e : table)
      if (e.sid == sid && e.state != 'Z') found.insert(e.pid);
  if (root > 0) {
    std::vector<pid_t> stack{root};
    std::set<pid_t> seen;
    while (!stack.empty()) {
      pid_t p = stack.back();
      stack.pop_back();
      // The snapshot is read entry by entry while ids may be reused, so its parent links could
      // form a ring; `seen` ends such a walk.
      if (!seen.insert(p).second) continue;
      if (auto it = state.find(p); it != state.end() && it->second != 'Z') found.insert(p);
      if (auto it = children.find(p); it != children.end())
        for (pid_t c : it->second) stack.push_back(c);
    }
  }
  return {found.begin(), found.end()};
}

bool killProcessTree(pid_t root, std::chrono::milliseconds grace, std::chrono::milliseconds killWait) {
  if (root <= 0) return true;
  using clock = std::chrono::steady_clock;
  // `root` doubles as the session id, so it should be a session leader for the session scan to
  // find its jobs.
  auto tree = processTree(root, root);
  if (tree.empty()) return true;
  for (pid_t p : tree) {
    ::kill(p, SIGHUP);
    ::kill(p, SIGCONT);
  }
  auto deadline = clock::now() + grace;
  while (clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tree = processTree(root, root);
    if (tree.empty()) return true;
  }
  deadline = clock::now() + killWait;
  // The deadline is tested after a kill and a scan, so even a `killWait` of 0 sends one round of
  // SIGKILL. Each later round goes to the fresh list and so reaches processes forked in between.
  for (;;) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tree = processTree(root, root);
    if (tree.empty()) return true;
    if (clock::now() >= deadline) return false;
  }
}

// Climbs from each process of that name towards `root`. With links 30 to 20 to 10 and `root` 10,
// process 30 tries 20, then 10, and is returned. The table needs its names filled, or nothing
// matches; the step limit ends a climb through looping links.
pid_t findDescendantImageIn(const std::vector<ProcEntry>& table, pid_t root, std::string_view image) {
  std::string wanted = util::toLower(util::trimSpace(image));
  if (root <= 0 || wanted.empty()) return 0;
  std::unordered_map<pid_t, pid_t> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  for (const auto& e : table) {
    if (e.pid == root || e.state == 'Z') continue;
    if (std::find(e.names.begin(), e.names.end(), wanted) == e.names.end()) continue;
    pid_t p = e.ppid;
    for (int i = 0; i < 64 && p != 0; ++i) {
      if (p == root) return e.pid;
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return 0;
}

bool hasDescendantImageIn(const std::vector<ProcEntry>& table, pid_t root, std::string_view image) {
  return findDescendantImageIn(table, root, image) > 0;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<pid_t> out;
  if (root <= 0) return out;
  if (!childListsAvailable()) {
    for (pid_t p : processTree(root, 0))
      if (p != root) out.push_back(p);
    return out;
  }
  constexpr size_t kMaxProcesses = 4096;
  std::set<pid_t> seen{root};
  std::vector<pid_t> level{root};
  for (int depth = 0; depth < 64 && !level.empty() && out.size() < kMaxProcesses; ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : level) appendChildren(p, next);
    level.clear();
    // `seen` starts with `root`, so neither it nor a child met twice during the reading is added
    // again.
    for (pid_t c : next)
      if (seen.insert(c).second && out.size() < kMaxProcesses) {
        out.push_back(c);
        level.push_back(c);
      }
  }
  return out;
}

pid_t findDescendantImage(pid_t root, std::string_view image) {
  std::string wanted = util::toLower(util::trimSpace(image));
  if (root <= 0 || wanted.empty()) return 0;
  if (!childListsAvailable()) return findDescendantImageIn(listProcesses(true), root, image);
  // The list is ordered by level, so a match nearer to `root` wins over a deeper one.
  for (pid_t p : descendantsOf(root)) {
    std::string dir = "/proc/" + std::to_string(p);
    ProcEntry e;
    std::string comm;
    if (!parseStat(readSmallFile(dir + "/stat"), e, &comm) || e.state == 'Z') continue;
    e.pid = p;
    fillNames(e, dir, comm);
    if (std::find(e.names.begin(), e.names.end(), wanted) != e.names.end()) return p;
  }
  return 0;
}

bool hasDescendantImage(pid_t root, std::string_view image) { return findDescendantImage(root, image) > 0; }

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

// The start time of `pid`, 0 when it is gone.
unsigned long long startTimeOf(pid_t pid) {
  ProcEntry e;
  unsigned long long start = 0;
  if (!parseStat(readSmallFile("/proc/" + std::to_string(pid) + "/stat"), e, nullptr, &start) || e.state == 'Z')
    return 0;
  return start;
}

}  // namespace

ProcessHandle::ProcessHandle(pid_t pid) : pid_(pid) {
  if (pid <= 0) {
    pid_ = 0;
    return;
  }
  fd_ = pidfdOpen(pid);
  if (fd_ < 0) start_ = startTimeOf(pid);
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with no id and no descriptor, so its destructor closes nothing and its
// alive() is false.
ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), fd_(o.fd_), start_(o.start_) {
  o.pid_ = 0;
  o.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    start_ = o.start_;
    o.pid_ = 0;
    o.fd_ = -1;
  }
  return *this;
}

bool ProcessHandle::alive() const {
  if (pid_ <= 0) return false;
  if (fd_ >= 0) {
    // A pidfd turns readable when the process ends (zombie included).
    pollfd p{fd_, POLLIN, 0};
    int r;
    do { r = ::poll(&p, 1, 0); } while (r < 0 && errno == EINTR);
    return r == 0;
  }
  // The test against 0 is needed: for a process already gone at construction both sides would be 0
  // and equal.
  return start_ != 0 && startTimeOf(pid_) == start_;
}

}  // namespace platform
