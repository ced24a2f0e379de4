/*
 * Starts a shell script as another user, detached from the calling process. Account data, groups,
 * arguments and environment are built first, then a double fork leaves the script in a grandchild
 * that the caller never has to reap. The grandchild gives up root step by step and executes the
 * shell. A close-on-exec pipe carries its result back: end of file means the exec went through,
 * while a message names the step that failed and its errno.
 */
#include "platform/user_spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Copies the strings out of the local buffer, which the passwd entry points into and which dies
// with this call. A failed lookup and a missing entry both give nullopt.
std::optional<UserAccount> lookupUser(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  UserAccount u;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name ? pw.pw_name : "";
  u.home = pw.pw_dir ? pw.pw_dir : "";
  u.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  return u;
}

std::vector<std::string> userEnvironment(const UserAccount& u) {
  return {
      "HOME=" + u.home,
      "USER=" + u.name,
      "LOGNAME=" + u.name,
      "SHELL=" + u.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=/run/user/" + std::to_string(u.uid),
  };
}

util::Status spawnAsUser(const UserAccount& u, const std::string& script, const std::string& dir) {
  if (u.uid == 0) return util::fail("refusing to spawn as root");
  // Everything the child needs is prepared before fork: afterwards only
  // async-signal-safe calls are allowed, and the group database lookup is
  // not one of them.
  std::vector<gid_t> groups(64);
  int ng = (int)groups.size();
  // When the array is too small, getgrouplist returns -1 and stores the needed count in `ng`, so
  // the second call gets an array of that size.
  if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &ng) < 0) {
    groups.resize(ng);
    if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &ng) < 0) return util::fail("getgrouplist: failed");
  }
  groups.resize(ng);
  std::string sh = "/bin/sh";
  std::vector<std::string> args = {"sh", script};
  std::vector<std::string> envs = userEnvironment(u);
  std::vector<char*> argv, envp;
  // These pointers refer into `args` and `envs`, which must not change or go out of scope before
  // execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return util::fail(std::string("open /dev/null: ") + std::strerror(errno));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(nullFd);
    return util::fail(std::string("pipe: ") + std::strerror(e));
  }
  uid_t uid = u.uid;
  gid_t gid = u.gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The middle process exits at once, so the script is adopted by another process and, not being
    // a session leader, cannot gain a controlling terminal by opening one.
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    auto failWith = [&](int step) {
      int msg[2] = {step, errno};
      (void)!::write(errPipe[1], msg, sizeof msg);
      ::_exit(127);
    };
    if (::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0) failWith(1);
    if (::chdir(dir.c_str()) != 0) failWith(2);
    // The order is fixed: setting groups and gid needs the privileges that setuid gives up, so
    // setuid comes last.
    if (::setgroups(groups.size(), groups.data()) != 0) failWith(3);
    if (::setgid(gid) != 0) failWith(4);
    if (::setuid(uid) != 0) failWith(5);
    // Root must be gone for good before anything of the user's runs.
    if (::setuid(0) == 0) {
      // The setuid call just succeeded and left no errno of its own, so one is set for the report.
      errno = EPERM;
      failWith(5);
    }
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(sh.c_str(), argv.data(), envp.data());
    failWith(6);
  }
  // Saved before the closes below, which may overwrite errno.
  int forkErr = errno;
  ::close(errPipe[1]);
  ::close(nullFd);
  if (pid < 0) {
    ::close(errPipe[0]);
    return util::fail(std::string("fork: ") + std::strerror(forkErr));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  int msg[2] = {0, 0};
  ssize_t n;
  // Blocks until the grandchild's exec closes the last write end or a failure message arrives; the
  // parent's own write end must be closed by now, or end of file would never come.
  do { n = ::read(errPipe[0], msg, sizeof msg); } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == (ssize_t)sizeof msg) {
    static const char* const steps[] = {"", "stdio", "chdir", "setgroups", "setgid", "setuid", "exec"};
    // A failed chdir to a missing folder arrives as {2, ENOENT} and reads "chdir: No such file or
    // directory".
    int s = msg[0] >= 1 && msg[0] <= 6 ? msg[0] : 6;
    return util::fail(std::string(steps[s]) + ": " + std::strerror(msg[1]));
  }
  // With no message in the pipe, a non-zero status here means the middle process could not fork.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::fail("fork failed");
  return {};
}

}  // namespace platform
