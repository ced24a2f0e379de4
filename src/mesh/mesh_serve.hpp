#pragma once
// The mesh node's serving parts: the single-instance guard, the routing of
// the overlay API port (the local web app under "/kinovar"), and the
// listener loops that re-listen forever.
#include <functional>
#include <memory>
#include <string>

#include "net/http.hpp"

namespace mesh {

inline constexpr const char* kWebAppPrefix = "/kinovar";
inline constexpr const char* kWebAppTarget = "127.0.0.1:8870";
inline constexpr int kWebAppPort = 8870;

// A TCP listener held for the life of the mesh node; others connect to it to
// see that the node is alive.
class InstanceGuard {
 public:
  explicit InstanceGuard(int fd) : fd_(fd) {}
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

 private:
  int fd_;
};
// Listens on QUORVEL_BETA_MESH_GUARD, else the channel's guard address; null
// when another node holds it.
std::unique_ptr<InstanceGuard> singleInstanceGuard();

// Requests under "/kinovar" (prefix removed) or with a Referer naming it go
// to `web`; the rest to `api`.
net::Handler meshRouter(net::Handler api, net::Handler web);

using LinePrinter = std::function<void(const std::string&)>;
// Serves `handler` on `listenAddr` forever, re-listening after failures with
// a back-off of 0.5 s doubling to 8 s. `port` is only for the printed lines;
// "PTYD-OVER-MESH:<port>" is printed after the first bind succeeds.
[[noreturn]] void serveOverlayForever(const std::string& listenAddr, const std::string& port, net::Handler handler,
                                      const LinePrinter& out);
// The web app's own overlay listener loop (2 s between failed listens).
[[noreturn]] void serveWebAppForever(const std::string& listenAddr, const std::string& ipText, net::Handler web,
                                     const LinePrinter& out);

}  // namespace mesh
