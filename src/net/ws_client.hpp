#pragma once
// A WebSocket client for short exchanges ("ws://" and "wss://"), owned by
// one thread: every call runs the socket itself until its deadline, so no
// I/O thread is needed. TLS peers are verified against the system's CA store
// (which honours SSL_CERT_FILE) with a host-name check and SNI. Errors never
// carry the URL's path or query (where an API key may travel), only the host.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/websocket.hpp"
#include "util/result.hpp"

namespace net {

using WsDeadline = std::chrono::steady_clock::time_point;

struct WsClientOptions {
  // Largest message accepted from the peer; a longer one fails the read.
  size_t readLimit = 1u << 20;
  // Extra CA bundle (PEM file) trusted beside the system store; for tests.
  std::string caFile;
};

class WsClient {
 public:
  virtual ~WsClient() = default;
  virtual util::Status writeText(std::string_view data, WsDeadline deadline) = 0;
  // The next data message (text or binary); an error when the connection
  // ends, the message is too big or the deadline passes ("deadline exceeded").
  virtual util::Result<WsMessage> read(WsDeadline deadline) = 0;
  // Sends a close frame with `code` and an empty reason and waits for the
  // peer's answer until the deadline; then drops the socket. Never fails.
  virtual void close(int code, WsDeadline deadline) = 0;
};

util::Result<std::unique_ptr<WsClient>> wsClientDial(const std::string& url, const WsClientOptions& opts,
                                                     WsDeadline deadline);

}  // namespace net
