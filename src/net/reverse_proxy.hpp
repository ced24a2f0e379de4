#pragma once
// A reverse proxy to one plain-HTTP backend ("host:port"). The outgoing
// request keeps the method, path, query, headers (minus hop-by-hop ones) and
// body; the client's TCP peer address is appended to "X-Forwarded-For" (and,
// with a forward secret, sent where the backend trusts it). Whatever status
// the backend answers reaches the client unchanged.
// WebSocket upgrades are passed through as a two-way byte pump (once the
// backend answered 101); event streams and bodies of unknown length reach
// the client chunk by chunk as they come. Each forwarded request has a
// backend connection of its own, which carries that one request. From the
// dial on, the request and its answer go on from the client connection's
// loop: a backend that answers late holds no worker, and a client that
// leaves meanwhile ends the backend connection.
// When the backend cannot be reached (or closes without an answer) the
// client gets 502 with the options' `unreachableText` as a plain-text body
// (empty when that is) and the error is logged (without the URL's query).
#include <chrono>
#include <functional>
#include <string>

#include "net/http.hpp"

namespace net {

struct ReverseProxyOptions {
  // Time allowed to open the TCP connection to the backend.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // The secret the backend knows us by (see ServerOptions::forwardSecret),
  // read for each request; the client's address then travels in the private
  // header. Null or "": not sent.
  std::function<std::string()> forwardSecret;
  // The body of the 502 that says the backend did not answer.
  std::string unreachableText;
};

// The handler that forwards every request it gets to `backendAddr`. The
// relay runs on the client connection's loop, its dial to the backend
// included, so it works only with the writer of our own HTTP server: any
// other is answered 502.
Handler reverseProxy(std::string backendAddr, ReverseProxyOptions opts = {});

}  // namespace net
