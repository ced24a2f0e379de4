/*
 * Takes a snapshot of the agent's local services and settings and prints it as text or JSON; a
 * separate command prints the mesh address. collectStatus does the gathering into one
 * statusReport, and statusJSON and the text branch only format it, so both show the same facts.
 * The services are probed one after another, so silent addresses add up their waits. A service
 * that is down or a channel split appears in the output and does not change the exit code.
 */
#include "ops/status.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "mesh/channel_checks.hpp"
#include "mesh/coordination.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh/mesh_up.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

bool addressUp(const std::string& address) {
  // The last colon separates the port, so "[::1]:8099" gives "[::1]" and "8099". The brackets come
  // off next, as getaddrinfo takes the bare address. An empty host, as in ":8099", means
  // 127.0.0.1.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; "http" fails instead of being looked up as a service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool up = false;
  // One deadline is shared by the resolved addresses, so a name with several of them does not
  // multiply the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
  for (addrinfo* ai = res; ai && !up; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // The socket is non-blocking, so connect usually returns EINPROGRESS at once and poll does the
    // waiting; a blocking connect could hang far past the deadline.
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      up = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // The socket turns writable on a refused connection as well, so only SO_ERROR, read next,
      // tells success from failure. Once the time is used up, later addresses count only if
      // connect succeeds immediately.
      if (left.count() > 0 && ::poll(&p, 1, int(left.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        up = err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return up;
}

statusReport collectStatus() {
  statusReport r;
  r.Channel = util::runtimeChannel();
  // The environment value wins over the channel's own guard address; one made only of spaces
  // counts as unset.
  std::string guard(util::trimSpace(env::get("QUORVEL_BETA_MESH_GUARD")));
  if (guard.empty()) guard = util::meshGuardAddr();
  r.GeneratedAt = util::rfc3339(util::now());
  r.Sessiond.address = util::isDevChannel() ? "127.0.0.1:18099" : "127.0.0.1:8099";
  r.Serve.address = util::isDevChannel() ? "127.0.0.1:18088" : "127.0.0.1:8088";
  r.MeshGuard.address = guard;
  // The three addresses must be filled in before this loop. Up means only that a TCP connection
  // was accepted, not that the service answers requests.
  for (statusService* s : {&r.Sessiond, &r.Serve, &r.MeshGuard}) s->up = addressUp(s->address);
  r.Paired = util::fileExists(mesh::pairingFile());
  r.ControlURL = mesh::controlURL();
  r.StateDir = util::baseStateDir();
  for (const auto& split : mesh::channelChecks()) r.Problems.push_back({split.which, split.want, split.got});
  return r;
}

// ordered_json keeps the members in the order written here, where plain json would sort them by
// name.
ordered_json statusJSON(const statusReport& r) {
  auto svc = [](const statusService& s) { return ordered_json{{"address", s.address}, {"up", s.up}}; };
  ordered_json problems = ordered_json::array();
  for (const auto& p : r.Problems)
    problems.push_back(ordered_json{{"check", p.check}, {"want", p.want}, {"got", p.got}});
  return ordered_json{
      {"schema", r.Schema},
      {"generated_at", r.GeneratedAt},
      {"channel", r.Channel},
      {"services",
       ordered_json{{"sessiond", svc(r.Sessiond)}, {"serve", svc(r.Serve)}, {"mesh_guard", svc(r.MeshGuard)}}},
      {"paired", r.Paired},
      {"control_url", r.ControlURL},
      {"state_dir", r.StateDir},
      {"problems", problems}};
}

int runStatusArgs(const std::vector<std::string>& args) {
  statusReport r = collectStatus();
  std::string out;
  bool asJSON = false;
  // Arguments other than --json are ignored.
  for (const auto& a : args)
    if (a == "--json") asJSON = true;
  if (asJSON) {
    out = util::jsonEncode(statusJSON(r)) + "\n";
  } else {
    auto ud = [](bool up) { return up ? "up" : "down"; };
    out = "tarvik[" + r.Channel + "]: sessiond(" + r.Sessiond.address + ")=" + ud(r.Sessiond.up) + " serve(" +
          r.Serve.address + ")=" + ud(r.Serve.up) + " mesh-guard(" + r.MeshGuard.address + ")=" + ud(r.MeshGuard.up) +
          " paired=" + (r.Paired ? "yes" : "no") + "\n";
    out += "       control=" + r.ControlURL + "\n       state=" + r.StateDir + "\n";
    for (const auto& p : r.Problems)
      out += "  WARN channel-split " + p.check + ": want " + util::goQuote(p.want) + ", got " + util::goQuote(p.got) +
             "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int runIP() {
  if (!util::fileExists(mesh::pairingFile())) {
    std::fputs("not paired yet - run: agent pair\n", stderr);
    return 1;
  }
  // The second step really joins the mesh rather than reading a stored address, so the command
  // depends on that succeeding.
  auto up = mesh::meshUp(mesh::nodeHostname(), "");
  if (!up) return 1;
  std::string line = up->ip + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The node was needed only for its address and is closed once the line has been flushed. It can
  // be null, hence the test.
  if (up->node) up->node->close();
  return 0;
}

}  // namespace ops
