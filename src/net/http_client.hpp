#pragma once
// The outgoing HTTP(S) client: push channels, wake pushes, lifecycle posts,
// hook-emit and health probes use it. Every request has one overall deadline
// (connect, TLS, write and the whole read). HTTPS peers are verified against
// the system's CA store with a host-name check and SNI. Errors never carry the
// request URL (a push URL may hold a secret), only the host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/result.hpp"

namespace net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?q" or "https://..."
  Headers headers;  // Host, Content-Length and Connection are set by the client
  std::string body;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // overall
  size_t maxBody = 16u << 20;                                   // response bodies larger than this fail
  // Extra CA bundle (PEM file path) trusted beside the system store; tests
  // use it to trust their own certificate. Empty = system store only.
  std::string caFile;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Performs the request. An error on an invalid URL, a connection or TLS
// failure (an unverifiable peer included), a deadline overrun or a body over
// the cap. Any HTTP status is a success here; the caller judges it.
util::Result<ClientResponse> httpDo(const ClientRequest& req);

struct StreamHead {
  int status = 0;
  Headers headers;
  int64_t contentLength = -1;  // -1 when the reply declares none
};

// Performs a request without a body and hands the reply's body over piece
// by piece as it arrives, for downloads too large to hold. `req.timeout`
// bounds the whole exchange, `idle` every single wait (connect, handshake,
// header, each read), so a peer that stops sending is given up after
// `idle`. `onHead` returning false skips the body, `onData` returning false
// stops reading; both end with success, the caller knows why it stopped.
// An error on a transport failure, a wait over its limit, or a body cut
// short of its declared length.
util::Status httpStream(const ClientRequest& req, std::chrono::milliseconds idle,
                        const std::function<bool(const StreamHead&)>& onHead,
                        const std::function<bool(std::string_view)>& onData);

// Shorthands.
util::Result<ClientResponse> httpGet(const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
util::Result<ClientResponse> httpPost(const std::string& url, std::string contentType, std::string body,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The "scheme://host[:port]" of a URL for messages that must not show the
// path or query ("" when the URL does not parse).
std::string redactURL(const std::string& url);

}  // namespace net
