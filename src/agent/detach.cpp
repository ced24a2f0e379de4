#include "agent/detach.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace agent {

util::Status startDetached(const DetachedCommand& cmd) {
  if (cmd.program.empty() || cmd.argv.empty()) return util::fail("no program to start");
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int logFd = -1;
  if (!cmd.logPath.empty()) logFd = ::open(cmd.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) {
    if (logFd >= 0) ::close(logFd);
    return util::fail(std::string("open /dev/null: ") + std::strerror(errno));
  }
  int outFd = logFd >= 0 ? logFd : nullFd;
  // The exec status comes back through a close-on-exec pipe: EOF means the
  // program started, an errno value means it did not.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    if (logFd >= 0) ::close(logFd);
    ::close(nullFd);
    return util::fail(std::string("pipe: ") + std::strerror(e));
  }
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const char* program = cmd.program.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Intermediate child: a new session, then the real child, then leave so
    // the real child is adopted by init.
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    auto failWith = [&](int e) {
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0) failWith(errno);
    if (dir && ::chdir(dir) != 0) failWith(errno);
    // Descriptors inherited from the parent (listeners, consoles, files)
    // must not live on in the detached program.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv.data(), envp.data());
    failWith(errno);
  }
  int forkErr = errno;
  ::close(errPipe[1]);
  if (logFd >= 0) ::close(logFd);
  ::close(nullFd);
  if (pid < 0) {
    ::close(errPipe[0]);
    return util::fail(std::string("fork: ") + std::strerror(forkErr));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  int execErr = 0;
  ssize_t n;
  do { n = ::read(errPipe[0], &execErr, sizeof execErr); } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == (ssize_t)sizeof execErr) return util::fail(std::string("start: ") + std::strerror(execErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::fail("start: fork failed");
  return {};
}

}  // namespace agent
