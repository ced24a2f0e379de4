#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/process_tree.hpp"
#include "platform/shells_exec.hpp"
#include "util/env.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

// Bytes still read after the child ended (a background job holding the
// terminal may keep printing); past this the console counts as ended.
constexpr size_t kDrainAfterExit = 4u << 20;
// Quiet time after the child ended before its output counts as complete.
constexpr std::chrono::milliseconds kQuietAfterExit{50};
// How long close() lets the tree react to SIGHUP before SIGKILL.
constexpr std::chrono::milliseconds kHangupGrace{800};

util::Status sysFail(const char* step, int err) { return util::fail(std::string(step) + ": " + std::strerror(err)); }

bool isDirectory(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string envValue(const std::vector<std::string>& list, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->starts_with(prefix)) return it->substr(prefix.size());
  return "";
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pty pair whose two descriptors are close-on-exec from their creation
// (openpty's are not, and a shell another thread starts meanwhile would hold
// them), sized `ws`. False with errno set.
bool openPtyPair(int& master, int& slave, const struct winsize& ws) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    int e = errno;
    closeFd(master);
    errno = e;
    return false;
  }
  slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    char name[128];
    if (::ptsname_r(master, name, sizeof name) == 0) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (slave < 0 || ::ioctl(slave, TIOCSWINSZ, &ws) != 0) {
    int e = errno;
    closeFd(slave);
    closeFd(master);
    errno = e;
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment.

std::vector<std::string> mergeProcessEnv(const std::vector<std::string>& base,
                                         const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  std::unordered_map<std::string, size_t> slot;
  auto add = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      out.push_back(entry);
      return;
    }
    std::string name = entry.substr(0, eq);
    if (auto it = slot.find(name); it != slot.end()) {
      out[it->second] = entry;
    } else {
      slot.emplace(std::move(name), out.size());
      out.push_back(entry);
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : overrides) add(e);
  return out;
}

bool launcherOnlyEnv(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
  // The terminal multiplexer the agent was started from is not the
  // session's terminal: a harness that believes it runs inside tmux or
  // screen asks for their features (focus events, passthrough) from an
  // emulator that is neither.
  static constexpr std::string_view kMultiplexer[] = {"TMUX", "TMUX_PANE", "TERM_PROGRAM", "TERM_PROGRAM_VERSION",
                                                      "STY",  "WINDOW"};
  for (auto n : kMultiplexer)
    if (name == n) return true;
  if (name == "TERM" && (value.starts_with("tmux") || value.starts_with("screen"))) return true;
  // The agent's own setting of whom it believes about client addresses:
  // it belongs to the agent's processes, never to a session's programs.
  return name == "QZ_TRUST_XFF";
}

std::vector<std::string> consoleEnvironment(const std::vector<std::string>& base,
                                            const std::vector<std::string>& overrides) {
  std::vector<std::string> inherited;
  inherited.reserve(base.size());
  for (const auto& e : base)
    if (!launcherOnlyEnv(e)) inherited.push_back(e);
  std::vector<std::string> out = mergeProcessEnv(inherited, overrides);
  // The emulator speaks xterm, and without a UTF-8 locale shells and
  // harnesses fall back to ASCII output.
  if (envValue(out, "TERM").empty()) out = mergeProcessEnv(out, {"TERM=xterm-256color"});
  if (envValue(out, "LANG").empty()) out = mergeProcessEnv(out, {"LANG=C.UTF-8"});
  return out;
}

std::vector<std::string> consoleEnvironment(const std::vector<std::string>& overrides) {
  return consoleEnvironment(env::environ(), overrides);
}

// ---------------------------------------------------------------------------
// Start.

util::Result<std::shared_ptr<Pty>> Pty::start(const std::vector<std::string>& argv, const std::string& dir, int cols,
                                              int rows, const std::vector<std::string>& envOverrides,
                                              const PtyStart& options) {
  if (argv.empty() || argv[0].empty()) return util::fail("start: empty command line");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return util::fail("start: argument holds a NUL character");
  if (cols <= 0) cols = 120;
  if (rows <= 0) rows = 30;

  std::vector<std::string> envList = consoleEnvironment(envOverrides);
  std::string prog = findExecutable(argv[0], envValue(envList, "PATH"));
  if (prog.empty()) prog = findExecutable(argv[0]);
  if (prog.empty()) return util::fail("exec: \"" + argv[0] + "\": executable file not found in PATH");

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : envList)
    if (e.find('\0') == std::string::npos) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // A child never starts in this process's own folder (a harness told to
  // change files there would change the agent's): a folder that is not
  // there gives the home folder of the child's environment, else "/".
  std::string startDir = dir;
  if (!startDir.starts_with('/') || !isDirectory(startDir)) startDir = envValue(envList, "HOME");
  if (!startDir.starts_with('/') || !isDirectory(startDir)) startDir = "/";

  struct winsize ws {};
  ws.ws_col = (unsigned short)cols;
  ws.ws_row = (unsigned short)rows;
  int master = -1, slave = -1;
  if (!openPtyPair(master, slave, ws)) return util::fail(sysFail("openpty", errno).error());
  struct termios tio;
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &tio);
  }

  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return util::fail(sysFail("pipe", e).error());
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // Child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // Descriptors other threads opened without close-on-exec must not leak
    // into the shell.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(startDir.c_str()) != 0 && ::chdir("/") != 0) {
      // The folder vanished since the check, and "/" cannot be entered:
      // nothing is left to try.
    }
    ::execve(prog.c_str(), cargv.data(), cenv.data());
    int err = errno;
    ssize_t w = ::write(execPipe[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  if (pid < 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    ::close(execPipe[0]);
    ::close(execPipe[1]);
    return util::fail(sysFail("fork", e).error());
  }
  ::close(slave);
  ::close(execPipe[1]);
  int childErr = 0;
  ssize_t n;
  do { n = ::read(execPipe[0], &childErr, sizeof childErr); } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n == ssize_t(sizeof childErr)) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return util::fail("exec \"" + prog + "\": " + std::strerror(childErr));
  }

  std::shared_ptr<Pty> p(new Pty());
  p->pid_ = pid;
  p->master_ = master;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    p->wakeR_ = wake[0];
    p->wakeW_ = wake[1];
  }
  p->pidfd_ = pidfdOpen(pid);
  if (p->pidfd_ >= 0) ::fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);
  p->exitWatchFd_ = options.exitWatchFd;
  return p;
}

Pty::~Pty() {
  close();
  closeFd(master_);
  closeFd(wakeR_);
  closeFd(wakeW_);
  closeFd(pidfd_);
}

// ---------------------------------------------------------------------------
// Exit status.

bool Pty::pollExitLocked(bool reap) {
  if (!exit_.known || (reap && !reaped_)) {
    if (pid_ <= 0 || reaped_) return exit_.known;
    siginfo_t si{};
    int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
    int r =
        pidfd_ >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(pidfd_), &si, flags) : ::waitid(P_PID, id_t(pid_), &si, flags);
    if (r == 0 && si.si_pid != 0) {
      if (!exit_.known) {
        if (si.si_code == CLD_EXITED) {
          exit_.code = si.si_status;
          exit_.signal = 0;
        } else {
          exit_.code = -si.si_status;
          exit_.signal = si.si_status;
        }
        exit_.known = true;
      }
      if (reap) reaped_ = true;
    } else if (r < 0 && errno == ECHILD) {
      reaped_ = true;  // reaped elsewhere; the code stays unknown
    }
  }
  return exit_.known;
}

PtyExit Pty::exitInfo() {
  std::lock_guard lk(exitMu_);
  pollExitLocked(false);
  return exit_;
}

std::pair<int, bool> Pty::exitStatus() {
  PtyExit e = exitInfo();
  return {e.code, e.known};
}

// ---------------------------------------------------------------------------
// I/O.

void Pty::awaitExitBriefly() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    {
      std::lock_guard lk(exitMu_);
      if (pollExitLocked(false) || reaped_) return;
    }
    if (std::chrono::steady_clock::now() >= end || closed_.load()) return;
    if (pidfd_ >= 0) {
      struct pollfd fd = {pidfd_, POLLIN, 0};
      (void)::poll(&fd, 1, 50);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

size_t Pty::readAvailable(char* buf, size_t len) {
  if (len == 0 || closed_.load()) return 0;
  ssize_t n;
  do { n = ::read(master_, buf, len); } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if (childGone_.load()) drained_ += size_t(n);
  return size_t(n);
}

util::Result<size_t> Pty::read(char* buf, size_t len) {
  if (len == 0) return size_t(0);
  for (;;) {
    if (closed_.load()) return util::fail("read: console closed");
    ssize_t n = ::read(master_, buf, len);
    if (n > 0) {
      if (childGone_.load()) {
        drained_ += size_t(n);
        if (drained_ > kDrainAfterExit) return util::fail("read: console ended");
      }
      return size_t(n);
    }
    if (n == 0 || (n < 0 && errno == EIO)) {
      // Every slave end is closed. The child closes its terminal while it
      // exits, a moment before its exit status can be read: wait for that
      // moment (briefly), so the caller's exitInfo() finds the status.
      awaitExitBriefly();
      return util::fail("read: console ended");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return util::fail(sysFail("read", errno).error());
    // Nothing buffered. Once the child has ended and its output is drained,
    // the console is over, even when a background job still holds the
    // terminal open. The terminal layer hands written bytes to the master
    // side asynchronously, so the child's last words may still be on their
    // way: wait for a short quiet spell before calling it the end.
    if (childGone_.load()) {
      struct pollfd last[2] = {{master_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      int pr = ::poll(last, 2, int(kQuietAfterExit.count()));
      if (pr > 0 && (last[0].revents & POLLIN) && !closed_.load()) continue;
      return util::fail("read: console ended");
    }
    struct pollfd fds[3] = {{master_, POLLIN, 0}, {wakeR_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    nfds_t nf = pidfd_ >= 0 ? 3 : 2;
    int pr = ::poll(fds, nf, pidfd_ >= 0 ? -1 : 100);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return util::fail(sysFail("poll", errno).error());
    }
    if (nf == 3 && (fds[2].revents & POLLIN)) childGone_.store(true);
    if (pidfd_ < 0 && pr == 0) {
      std::lock_guard lk(exitMu_);
      if (pollExitLocked(false)) childGone_.store(true);
    }
  }
}

Pty::ReadStep Pty::readStep(char* buf, size_t len, size_t* got) {
  *got = 0;
  if (closed_.load()) return ReadStep::Ended;
  if (len == 0) return ReadStep::Data;
  for (;;) {
    ssize_t n = ::read(master_, buf, len);
    if (n < 0 && errno == EINTR) continue;
    ReadStep st = afterRead(long(n), n < 0 ? errno : 0);
    if (st == ReadStep::Data) *got = size_t(n);
    return st;
  }
}

Pty::ReadStep Pty::afterRead(long n, int err) {
  if (closed_.load()) return ReadStep::Ended;
  if (n > 0) {
    if (childGone_.load()) {
      drained_ += size_t(n);
      if (drained_ > kDrainAfterExit) return ReadStep::Ended;
    }
    return ReadStep::Data;
  }
  if (n == 0 || err != EAGAIN) return ReadStep::Ended;
  return childEnded() ? ReadStep::Linger : ReadStep::Idle;
}

bool Pty::childEnded() {
  if (!childGone_.load() && !(pidfd_ >= 0 && exitWatched_.load())) {
    if (pidfd_ >= 0) {
      struct pollfd fd = {pidfd_, POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) childGone_.store(true);
    } else {
      std::lock_guard lk(exitMu_);
      if (pollExitLocked(false)) childGone_.store(true);
    }
  }
  return childGone_.load();
}

bool Pty::confirmChildGone() {
  bool gone;
  {
    std::lock_guard lk(exitMu_);
    gone = pollExitLocked(false) || reaped_;
  }
  if (gone) childGone_.store(true);
  return gone;
}

std::chrono::milliseconds Pty::lingerTime() { return kQuietAfterExit; }

util::Result<size_t> Pty::write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return util::fail("write: console closed");
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return util::fail(sysFail("write", errno).error());
    struct pollfd fds[2] = {{master_, POLLOUT, 0}, {wakeR_, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno != EINTR) return util::fail(sysFail("poll", errno).error());
    if (fds[0].revents & (POLLERR | POLLHUP)) return util::fail("write: console ended");
  }
  return done;
}

size_t Pty::tryWrite(std::string_view data) {
  if (closed_.load() || data.empty()) return 0;
  ssize_t n;
  do { n = ::write(master_, data.data(), data.size()); } while (n < 0 && errno == EINTR);
  return n > 0 ? size_t(n) : 0;
}

size_t Pty::unreadBytes() const {
  if (closed_.load()) return 0;
  int n = 0;
  if (::ioctl(master_, FIONREAD, &n) < 0 || n < 0) return 0;
  return size_t(n);
}

util::Status Pty::resize(int cols, int rows) {
  if (closed_.load()) return util::fail("resize: console closed");
  struct winsize ws {};
  ws.ws_col = (unsigned short)cols;
  ws.ws_row = (unsigned short)rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) < 0) return sysFail("resize", errno);
  return {};
}

// ---------------------------------------------------------------------------
// Close.

void Pty::close() {
  bool expected = false;
  if (!closing_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lk(exitMu_);
    pollExitLocked(false);
    exit_.closedByAgent = !exit_.known;
  }
  closed_.store(true);
  if (wakeW_ >= 0) {
    ssize_t w = ::write(wakeW_, "x", 1);
    (void)w;
  }
  if (pid_ <= 0) return;
  // The child's session and every descendant: an interactive shell puts each
  // job into a process group of its own, so the group alone is not enough.
  // The child is not reaped before this, so its id (the session id) cannot
  // be reused by an unrelated process meanwhile.
  killProcessTree(pid_, kHangupGrace);
  std::lock_guard lk(exitMu_);
  // Reap the child. It was sent SIGKILL above if SIGHUP did not end it; a
  // process stuck in the kernel may still take a while, so keep asking, but
  // never forever.
  auto start = std::chrono::steady_clock::now();
  auto lastKill = start;
  while (!reaped_) {
    pollExitLocked(true);
    if (reaped_) break;
    auto now = std::chrono::steady_clock::now();
    if (now - start > std::chrono::seconds(20)) break;
    if (now - lastKill > std::chrono::seconds(2)) {
      ::kill(pid_, SIGKILL);
      lastKill = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Pty::hasDescendantImage(std::string_view image) const { return platform::hasDescendantImage(pid_, image); }

}  // namespace platform
