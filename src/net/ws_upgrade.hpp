#pragma once
// Internal to src/net: the checks and the connection takeover of a
// WebSocket upgrade.
#include <functional>
#include <string>

#include "net/event_loop.hpp"
#include "net/websocket.hpp"

namespace net::detail {

class TlsStream;

struct WsUpgrade {
  int fd = -1;               // the taken socket (plain); the caller owns it
  TlsStream* tls = nullptr;  // or the taken TLS stream (owned by the caller)
  Loop* tlsLoop = nullptr;   // the loop the TLS stream lives on
  bool ipv6 = false;
  std::string raw;  // the request header again, then what the client sent after it
  std::string subprotocol;
  bool deflate = false;  // permessage-deflate offered and allowed
  bool compression = true;
  size_t readLimit = kWsDefaultReadLimit;
  size_t maxQueuedBytes = 16u << 20;
  std::chrono::milliseconds closeAnswerWait = kWsCloseAnswerWait, closeWriteWait = kWsCloseWriteWait;
  // With keepCounted: lets the server forget the connection (call once it
  // is over).
  std::function<void()> releaseSlot;
};

// Checks the upgrade request and takes the connection from the server. On
// failure the error answer has been written and false comes back.
// `keepCounted`: the server keeps counting the connection after the handler
// returns, until up.releaseSlot is called.
bool takeUpgrade(ResponseWriter& w, Request& r, const WsAcceptOptions& opts, WsUpgrade& up, bool keepCounted = false);

}  // namespace net::detail
