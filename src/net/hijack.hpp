#pragma once
// Internal to src/net: what ResponseWriter::hijackHandle() of our own server
// points at. A WebSocket upgrade or a proxied tunnel takes the connection's
// socket from the server; the server then never touches it again.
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
};

}  // namespace net::detail
