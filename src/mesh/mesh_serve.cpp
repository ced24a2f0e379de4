/*
 * Runs the listening side of the mesh node. The guard uses a bound port as a lock: the kernel
 * refuses a second listener and frees the port when the descriptor closes, even if the process
 * dies. The router picks one of two handlers for each request, rewriting the path where the prefix
 * has to go. The two serving loops block their thread for good: they start a server, wait until it
 * ends, stop it, pause and start again, reporting through the line printer.
 */
#include "mesh/mesh_serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/server.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

namespace mesh {

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

// Null covers a malformed address as well as a port in use. The caller must keep the returned
// object for as long as it wants the port held, since destroying it closes the socket.
std::unique_ptr<InstanceGuard> singleInstanceGuard() {
  std::string addr = env::get("QUORVEL_BETA_MESH_GUARD");
  if (addr.empty()) addr = util::meshGuardAddr();
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return nullptr;
  std::string host = addr.substr(0, colon);
  auto port = util::parseInt(addr.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)*port);
  // An address such as ":9000" has no host part and binds on every interface.
  if (host.empty()) host = "0.0.0.0";
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return nullptr;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // No SO_REUSEADDR: a second node must fail to bind while the first lives.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InstanceGuard>(fd);
}

net::Handler meshRouter(net::Handler api, net::Handler web) {
  return [api = std::move(api), web = std::move(web)](net::ResponseWriter& w, net::Request& r) {
    const std::string prefix = kWebAppPrefix;
    if (r.path.starts_with(prefix)) {
      // "/kinovar" becomes "/" and "/kinovar/a" becomes "/a", so the web handler gets a path with
      // a leading slash.
      auto strip = [&](std::string p) {
        p = p.substr(std::min(p.size(), prefix.size()));
        if (p.empty() || p[0] != '/') p = "/" + p;
        return p;
      };
      r.path = strip(r.path);
      // The raw path may spell the prefix with escapes and so not match; the stripped decoded path
      // then takes its place.
      r.rawPath = r.rawPath.starts_with(prefix) ? strip(r.rawPath) : r.path;
      r.target = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
      return web(w, r);
    }
    // Pages under the prefix may request root-relative URLs that lack it. The Referer sends those
    // to the web app too, with their path unchanged.
    if (r.headers.get("Referer").find(prefix) != std::string::npos) return web(w, r);
    api(w, r);
  };
}

void serveOverlayForever(const std::string& listenAddr, const std::string& port, net::Handler handler,
                         const LinePrinter& out) {
  std::chrono::milliseconds backoff(500);
  bool announced = false;
  for (;;) {
    // The default header deadline stays: a client that never finishes its
    // request header cannot hold a thread (WebSockets, once upgraded, are
    // ruled by their own pings).
    auto srv = net::Server::start(listenAddr, handler);
    if (!srv) {
      out("LISTEN-FAIL (retrying): " + srv.error());
      std::this_thread::sleep_for(backoff);
      // Repeated failures wait 0.5, 1, 2, 4 and then 8 s each.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
      continue;
    }
    // A successful bind ends the run of failures, so the next one starts again from the shortest
    // wait.
    backoff = std::chrono::milliseconds(500);
    // Clients wait for this line: it comes once the listener is bound.
    if (!announced) out("PTYD-OVER-MESH:" + port);
    announced = true;
    auto st = (*srv)->wait();
    (*srv)->stop();
    out("PTYD-OVER-MESH serve returned, re-listening on :" + port + ": " + (st ? "server stopped" : st.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void serveWebAppForever(const std::string& listenAddr, const std::string& ipText, net::Handler web,
                        const LinePrinter& out) {
  for (;;) {
    auto srv = net::Server::start(listenAddr, web);
    if (!srv) {
      out("KINOVAR-LISTEN-FAIL (retrying): " + srv.error());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    out("KINOVAR-OVER-MESH: http://" + ipText + ":8870 -> http://" + std::string(kWebAppTarget));
    auto st = (*srv)->wait();
    (*srv)->stop();
    out(std::string("KINOVAR-SERVE-RETURNED: ") + (st ? "server stopped" : st.error()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace mesh
