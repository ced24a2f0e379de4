#pragma once
// A server WebSocket run by one pool loop (net/event_loop.hpp) instead of a
// thread of its own. The loop alone reads and writes the socket: reads run
// continuously (pings answered, close frames seen) and are handed to the
// owner's callback on the loop; writes go out from an outbound queue one
// frame at a time, and a frame queued on the loop while nothing else is
// waiting is written at once.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/event_loop.hpp"
#include "net/websocket.hpp"

namespace net {

class LoopWs {
 public:
  struct Handlers {
    // A message of the peer (within the read limit).
    std::function<void(WsMessage& msg)> onMessage;
    // The connection is over (once). The handlers are dropped right after.
    std::function<void()> onClosed;
  };
  virtual ~LoopWs() = default;

  // Starts reading and writing on the loop. Messages queued before start go
  // out first, in order. Any thread; once.
  virtual void start(Handlers h) = 0;

  // Queues a message. Never blocks; any thread. False (nothing queued) once
  // the connection is closing or when more than maxQueuedBytes wait.
  virtual bool sendText(std::string data) = 0;
  virtual bool sendBinary(std::string data) = 0;
  // The same for bytes shared with others (a console's output chunk, which
  // every client of the session is sent): written from where they are, not
  // copied. They must not change.
  virtual bool sendBinaryShared(std::shared_ptr<const std::string> data) = 0;
  // Bytes waiting in the outbound queue (any thread).
  virtual size_t queuedBytes() const = 0;
  // Loop thread: calls `fn` on the loop once fewer than `bytes` wait in the
  // outbound queue (at once, posted, when that is already so). One at a time.
  virtual void whenBelow(size_t bytes, std::function<void()> fn) = 0;

  // Loop thread: sends a ping ahead of queued data; `done(true)` when its
  // pong arrived within `wait`, `done(false)` otherwise or when the
  // connection ended first.
  virtual void ping(std::chrono::milliseconds wait, std::function<void(bool)> done) = 0;

  // Sends a close frame after what is already queued, then ends the
  // connection once the peer answers (at most the accept's closeAnswerWait,
  // 3 s, after the frame went out; the peer has closeWriteWait, 30 s, to take
  // each write ahead of it). Never waits;
  // idempotent; any thread. A ping meanwhile is told at the end.
  virtual void close(int code, std::string reason) = 0;
  // Like close, but the messages still waiting in the queue (not the one
  // being written) are dropped so the close frame goes next: for a client
  // that cannot keep up, which should still learn why it is let go.
  virtual void closeAhead(int code, std::string reason) = 0;
  // Drops the connection at once (no close handshake). Any thread.
  virtual void abort() = 0;
  virtual bool closed() const = 0;
  // A test of whether the peer takes what is sent: its socket has room for
  // more right now, as it keeps having for a client that reads (false once
  // the connection is over). The test may be called on any thread, also
  // after the connection is gone.
  virtual std::function<bool()> peerTakesBytes() = 0;
  // The close code the peer sent (0 when none arrived) and why the
  // connection ended ("" while open). Any thread.
  virtual int closeCode() const = 0;
  virtual std::string closeReason() const = 0;

  // Loop thread: stop and resume taking messages from the peer (while the
  // owner's own queue of work for them is long).
  virtual void pauseReading() = 0;
  virtual void resumeReading() = 0;

  virtual Loop& loop() = 0;
};

// Upgrades the request to a WebSocket (the handshake on the calling thread)
// and hands the connection to `loop`. On failure the error answer has been
// written (426 or 400 for a request that is not a valid upgrade, 405 for a
// method other than GET, 403 for a refused origin, 500 when the connection
// cannot be taken over) and nullptr comes back. The caller sends its opening
// messages, then calls start(). Only works with the writer of our own HTTP
// server.
std::shared_ptr<LoopWs> wsAcceptOnLoop(Loop& loop, ResponseWriter& w, Request& r, const WsAcceptOptions& opts);

}  // namespace net
