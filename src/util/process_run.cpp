#include "util/process_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/env.hpp"

namespace util {
namespace {
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

std::vector<char*> cstrs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Appends what is readable from `fd` to `dst` up to `cap`; false at EOF or
// error. With `stopAtCap` nothing is read once `dst` is full.
bool drain(int fd, std::string& dst, size_t cap, bool& truncated, bool stopAtCap = false) {
  char buf[16384];
  for (;;) {
    if (stopAtCap && dst.size() >= cap) return true;
    size_t want = sizeof buf;
    if (stopAtCap) want = std::min(want, cap - dst.size());
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      size_t room = dst.size() < cap ? cap - dst.size() : 0;
      size_t take = std::min(room, (size_t)n);
      dst.append(buf, take);
      if (take < (size_t)n) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // EOF or error
  }
}
// A write to a pipe whose reader is gone must fail with EPIPE, not end this
// process with SIGPIPE: block the signal on this thread for the write and
// discard one that became pending.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}
}  // namespace

ProcessResult runProcess(const ProcessOptions& opts) {
  ProcessResult res;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    res.startError = "no program";
    return res;
  }
  Fd inR, inW, outR, outW, errR, errW;
  if (!makePipe(inR, inW) || !makePipe(outR, outW) || (!opts.mergeStderr && !makePipe(errR, errW))) {
    res.startError = std::string("pipe: ") + std::strerror(errno);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.mergeStderr ? outW.fd : errW.fd, 2);
  // Standard input, output and error only: a descriptor some library or
  // another thread opened without close-on-exec (a listener, a client's
  // connection) must not live on in a child that may outlive us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the deadline can end the child and everything
  // it started; default signal handling, nothing blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  spawnFlags |= opts.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, spawnFlags);

  std::vector<std::string> envv = opts.env ? *opts.env : env::environ();
  auto argvp = cstrs(opts.argv);
  auto envp = cstrs(envv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opts.argv[0].c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  inR.reset();
  outW.reset();
  errW.reset();
  if (rc != 0) {
    res.startError = "could not start " + opts.argv[0] + ": " + std::strerror(rc);
    return res;
  }
  res.started = true;

  for (int fd : {inW.fd, outR.fd, errR.fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t inOff = 0;
  if (opts.input.empty()) inW.reset();

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool exited = false;
  bool reapedElsewhere = false;
  int status = 0;
  auto exitedAt = std::chrono::steady_clock::time_point{};
  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) {
        // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost.
        if (w < 0) reapedElsewhere = true;
        exited = true;
        exitedAt = std::chrono::steady_clock::now();
      }
    }
    bool outOpen = outR.fd >= 0, errOpen = errR.fd >= 0;
    if (exited && !outOpen && !errOpen) break;
    auto now = std::chrono::steady_clock::now();
    // After the child's exit, whatever it left running may hold the pipes
    // open; read what is there for a moment, then stop.
    if (exited && now - exitedAt > std::chrono::milliseconds(200)) break;
    if (!exited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
      res.timedOut = true;
      exitedAt = now;
      continue;
    }
    pollfd fds[3];
    int nf = 0;
    if (outOpen) fds[nf++] = {outR.fd, POLLIN, 0};
    if (errOpen) fds[nf++] = {errR.fd, POLLIN, 0};
    if (inW.fd >= 0) fds[nf++] = {inW.fd, POLLOUT, 0};
    int waitMs = 20;
    ::poll(fds, (nfds_t)nf, waitMs);
    if (outOpen && !drain(outR.fd, res.out, opts.outputCap, res.outTruncated, opts.stopAtCap)) outR.reset();
    if (opts.stopAtCap && res.out.size() >= opts.outputCap) {
      // Enough: the rest is neither read nor waited for.
      if (!exited) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      res.stoppedAtCap = true;
      res.outTruncated = true;
      return res;
    }
    if (errOpen && !drain(errR.fd, res.err, opts.outputCap, res.errTruncated)) errR.reset();
    if (inW.fd >= 0) {
      ssize_t n = writeNoSigpipe(inW.fd, opts.input.data() + inOff, opts.input.size() - inOff);
      if (n > 0) inOff += (size_t)n;
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || inOff >= opts.input.size()) inW.reset();
    }
  }
  if (res.timedOut) {
    res.signal = SIGKILL;
  } else if (reapedElsewhere) {
    res.exitCode = -1;
  } else if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace util
