#pragma once
// Internal to src/net: what ResponseWriter::hijackHandle() of our own server
// points at. A WebSocket upgrade or a proxied tunnel takes the connection
// from the server; the server then never touches it again.
#include <functional>
#include <string>

namespace net {
class Loop;
}

namespace net::detail {

class TlsStream;

class HijackHandle {
 public:
  virtual ~HijackHandle() = default;
  // Whether the connection is a TLS stream (taken with takeTls, not take).
  virtual bool tls() const { return false; }
  // Plain connections: hands over the connected socket's file descriptor
  // (the caller owns and closes it) and the bytes the server had already
  // read past the request header. -1 when the connection cannot be taken
  // (TLS, already taken, or a response was started).
  virtual int take(std::string& leftover) = 0;
  // TLS connections: hands over the stream (the caller owns it) with the
  // bytes already decrypted past the request header. The stream stays on
  // the loop that served it (`loop`): a TLS session cannot move to another.
  // Null when the connection cannot be taken.
  virtual TlsStream* takeTls(std::string& leftover, Loop*& loop) {
    (void)leftover;
    (void)loop;
    return nullptr;
  }
  // After a take: the connection stays counted by the server (its caps, its
  // live connections) when the handler returns, until the returned function
  // is called (once, from any thread). For a new owner that runs the
  // connection elsewhere.
  virtual std::function<void()> keepCounted() = 0;
};

}  // namespace net::detail
