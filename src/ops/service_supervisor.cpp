/*
 * Keeps the stack of agent processes running for the active session. runServiceLoop watches for a
 * session change, a periodic tick or a stop; the first two lead to spawnStack, which probes each
 * process's address and starts its launcher only when nothing answers. A repeated pass therefore
 * leaves answering processes alone, and a pass that throws is logged and the loop goes on.
 */
#include "ops/service_supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "mesh/mesh_node.hpp"
#include "net/http_client.hpp"
#include "ops/owner_token.hpp"
#include "ops/service_log.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace ops {

bool httpHealthAlive(const std::string& addr) {
  auto r = net::httpGet("http://" + addr + "/health", std::chrono::milliseconds(600));
  return r && r->status == 200;
}

bool tcpAlive(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  auto port = util::parseInt(addr.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)*port);
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, (sockaddr*)&sa, sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connect also wakes the poll, so SO_ERROR has to tell success from failure. No
    // event within 300 ms counts as down.
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

void StackSupervisor::spawnStack(const platform::SeatSession& s) {
  // One pass at a time: two at once could both find a process down and start it twice.
  std::lock_guard lk(spawnMu_);
  // Checked on each pass, before the token is written or a launcher runs, since the files may have
  // changed since the last one.
  UnsafePath bad = guard ? guard() : unsafeServicePath(exe, agentDir);
  if (bad.found()) {
    svcLog(agentDir, "REFUSING to spawn: " + bad.path + " " + bad.why +
                         " (EoP risk). Harden the dir ACL (see `agent service install`).");
    return;
  }
  auto user = lookupUser(s.uid);
  ensureOwnerToken(agentDir, user ? std::optional<TokenOwner>(TokenOwner{user->uid, user->gid}) : std::nullopt);
  auto start = [&](const char* launcher, const char* prefix) {
    std::string script = util::joinPath(agentDir, launcher);
    util::Status st;
    if (!user) st = util::fail("no account for uid " + std::to_string(s.uid));
    else if (!util::fileExists(script)) st = util::fail(script + ": no such file");
    else st = spawn(*user, script, agentDir);
    if (!st) svcLog(agentDir, prefix + st.error());
  };
  auto pause = [&](std::chrono::milliseconds d) {
    if (sleep) sleep(d);
    else std::this_thread::sleep_for(d);
  };
  std::string sessiond = util::defaultSessiondAddr();
  if (!httpAlive(sessiond)) {
    start(kSessiondLauncher, "spawn sessiond: ");
    // The front end looks for the durable host when it starts: give it time
    // to come up first, but go on without it.
    for (int i = 0; i < probes; ++i) {
      if (httpAlive(sessiond)) break;
      pause(probeInterval);
    }
  }
  if (!httpAlive(util::frontendAddr())) start(kServeLauncher, "spawn serve: ");
  bool overlay = overlayPresent ? overlayPresent() : mesh::hostOverlayPresent();
  if (overlay && !portAlive(util::meshGuardAddr())) start(kMeshLauncher, "spawn mesh-serve: ");
  svcLog(agentDir, "stack ensured in session " + s.id);
}

void runServiceLoop(StackSupervisor& sup, const ServiceLoop& loop) {
  svcLog(sup.agentDir, "service started");
  auto pass = [&](const platform::SeatSession& s) {
    try {
      sup.spawnStack(s);
    } catch (const std::exception& e) { svcLog(sup.agentDir, std::string("pass failed: ") + e.what()); }
  };
  std::optional<platform::SeatSession> last = loop.activeSession();
  if (last) pass(*last);
  auto nextTick = std::chrono::steady_clock::now() + loop.tick;
  for (;;) {
    auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    // Waits no longer than loop.poll, so that a session change is noticed between ticks; an
    // overdue tick gives 0, not a negative wait, which poll() takes as no timeout.
    auto wait = std::clamp(untilTick, std::chrono::milliseconds(0), loop.poll);
    if (loop.waitStop(wait)) break;
    auto cur = loop.activeSession();
    bool changed = cur && (!last || cur->id != last->id || cur->uid != last->uid);
    // Stored even when empty, so a session seen to end and then return counts as changed and gets
    // a pass without waiting for the tick.
    last = cur;
    if (changed) {
      pass(*cur);
      continue;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      // Set before the pass, so the interval runs from its start.
      nextTick = std::chrono::steady_clock::now() + loop.tick;
      if (cur) pass(*cur);
    }
  }
  svcLog(sup.agentDir, "service stopping");
}

}  // namespace ops
