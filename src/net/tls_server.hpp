#pragma once
// An HTTPS server with one certificate, run on the same event loops and
// rules as the plain server (net/server.hpp): each connection is a TLS
// stream on a loop, the handshake is bounded by its own deadline and counts
// against the caps like a connection waiting for its request, handlers run
// on the worker pool and see the client's own address with `tls` set, and
// WebSocket upgrades and proxied tunnels run over the TLS stream.
#include <chrono>
#include <memory>
#include <string>

#include "net/server.hpp"

namespace net {

struct TlsServerOptions {
  ServerOptions http;
  // Time allowed for a client to complete the TLS handshake (shorter while
  // the table fills, like the header deadline).
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
};

// Listens on `addr` ("0.0.0.0:7780", "127.0.0.1:0") with the PEM certificate
// and key; TLS 1.2 at least, no client certificates.
util::Result<std::unique_ptr<Server>> startTLS(const std::string& addr, const std::string& certPEM,
                                               const std::string& keyPEM, Handler handler, TlsServerOptions opts = {});

}  // namespace net
