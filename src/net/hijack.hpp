#pragma once
// Internal to src/net: what ResponseWriter::hijackHandle() of our own server
// points at. A WebSocket upgrade or a proxied tunnel takes the connection's
// socket from the server; the server then never touches it again.
#include <functional>
#include <string>

namespace net::detail {

class HijackHandle {
 public:
  virtual ~HijackHandle() = default;
  // Hands over the connected socket's file descriptor (the caller owns and
  // closes it) and the bytes the server had already read past the request
  // header. -1 when the connection cannot be taken (already taken, or a
  // response was started).
  virtual int take(std::string& leftover) = 0;
  // After take(): the connection stays counted by the server (its caps, its
  // live connections) when the handler returns, until the returned function
  // is called (once, from any thread). For a new owner that runs the
  // connection elsewhere.
  virtual std::function<void()> keepCounted() = 0;
};

}  // namespace net::detail
