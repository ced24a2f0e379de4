/*
 * Maps one command word to an action on the service unit, its log or the supervising loop, and
 * turns the outcome into an exit code: 0 for success, 1 for a failure, 2 for a word it does not
 * know and 3 for a service that is not active. For "run", the stop signals are hooked up first,
 * then runServiceLoop works until waitForStop sees a byte in the stop pipe.
 */
#include "ops/service_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ops/cli_args.hpp"
#include "ops/service_log.hpp"
#include "ops/service_supervisor.hpp"
#include "ops/service_unit.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace ops {
namespace {

// SIGTERM (systemd's stop) and SIGINT wake the loop through a pipe, from
// whichever thread the signal lands on.
int gStopPipe[2] = {-1, -1};

// Runs in signal context, so it calls only write, which is async-signal-safe, and puts errno back
// for the code it interrupted. The pipe is non-blocking, so a full one cannot hang the handler.
void onStopSignal(int) {
  int saved = errno;
  if (gStopPipe[1] >= 0) (void)!::write(gStopPipe[1], "x", 1);
  errno = saved;
}

util::Status installStopSignals() {
  // The pipe must exist before the handlers do, or an early signal would find no descriptor and be
  // lost.
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return util::fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
    return util::fail(std::string("sigaction: ") + std::strerror(errno));
  return {};
}

// The byte is never read, so once a stop was asked for, each later call returns true at once. A
// timeout or an interrupted poll gives false, and the loop works out a new wait.
bool waitForStop(std::chrono::milliseconds d) {
  pollfd p{gStopPipe[0], POLLIN, 0};
  int r = ::poll(&p, 1, (int)d.count());
  return r > 0;
}

int runLoop() {
  std::string exe = util::executablePath();
  std::string dir = exe.empty() ? "." : util::dirName(exe);
  if (auto s = installStopSignals(); !s) {
    svcLog(dir, "service run: " + s.error());
    writeOut("service run: " + s.error() + "\n");
    return 1;
  }
  StackSupervisor sup;
  sup.agentDir = dir;
  sup.exe = exe;
  ServiceLoop loop;
  loop.waitStop = waitForStop;
  runServiceLoop(sup, loop);
  return 0;
}

// Needs a failed status, since it reads the error.
int must(const char* label, const util::Status& s) {
  writeOut(std::string(label) + ": " + s.error() + "\n");
  return 1;
}

}  // namespace

int runService(const std::vector<std::string>& args, const ServiceInstall& how) {
  std::string word = args.empty() ? "" : args[0];
  std::string name = util::serviceName();
  if (word == "install") {
    if (auto s = installService(how); !s) return must("install", s);
    writeOut("installed: " + name + " (root, auto-start). Start with: agent service start\n");
    return 0;
  }
  if (word == "uninstall" || word == "remove") {
    if (auto s = removeService(how); !s) return must("uninstall", s);
    writeOut("removed: " + name + "\n");
    return 0;
  }
  if (word == "start" || word == "stop") {
    bool start = word == "start";
    if (auto s = controlService(start); !s) return must(start ? "start" : "stop", s);
    writeOut(std::string(start ? "started: " : "stopped: ") + name + "\n");
    return 0;
  }
  if (word == "status") {
    bool active = false;
    auto text = serviceStatusText(active);
    if (!text) {
      writeOut("status: " + text.error() + "\n");
      return 1;
    }
    writeOut(*text);
    return active ? 0 : 3;
  }
  if (word == "logs") {
    std::string exe = how.exe.empty() ? util::executablePath() : how.exe;
    std::string log = util::joinPath(exe.empty() ? "." : util::dirName(exe), "service.log");
    if (!util::fileExists(log)) {
      writeOut("logs: no service log yet (the service writes " + log + " once it runs)\n");
      return 1;
    }
    auto body = util::readFile(log, 64u << 20);
    if (!body) {  // the reader's error names the file
      writeOut("logs: " + body.error() + "\n");
      return 1;
    }
    // The last 100 lines; the processes it starts log into the user's state folder.
    auto lines = util::split(*body, "\n");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // With 250 lines the first 150 go.
    if (lines.size() > 100) lines.erase(lines.begin(), lines.end() - 100);
    writeOut(lines.empty() ? "" : util::join(lines, "\n") + "\n");
    return 0;
  }
  if (word == "run") return runLoop();
  writeOut("usage: agent service install|uninstall|start|stop|status|logs|run\n");
  return 2;
}

}  // namespace ops
