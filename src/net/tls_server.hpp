#pragma once
// An HTTPS server with one certificate: TLS is terminated here and each
// connection is relayed to a private plain-HTTP server of ours on loopback,
// so handlers, header deadlines and WebSocket upgrades behave exactly as on
// the plain server. Handlers see the real client address and `tls` set; a
// request that reaches the private server without coming through the relay
// is refused.
#include <chrono>
#include <memory>
#include <string>

#include "net/server.hpp"

namespace net {

struct TlsServerOptions {
  ServerOptions http;
  // Time allowed for a client to complete the TLS handshake.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
};

// Listens on `addr` ("0.0.0.0:7780", "127.0.0.1:0") with the PEM certificate
// and key; TLS 1.2 at least, no client certificates.
util::Result<std::unique_ptr<Server>> startTLS(const std::string& addr, const std::string& certPEM,
                                               const std::string& keyPEM, Handler handler, TlsServerOptions opts = {});

}  // namespace net
