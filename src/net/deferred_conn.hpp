#pragma once
// Internal to src/net: what a deferred reply of our own server offers a
// proxy beyond DeferredReply, so that no worker waits on either peer: the
// rest of the request body, read by the connection's loop at the pace the
// proxy passes it on, and a takeover of the connection granted later (an
// upgrade the backend agreed to).
#include <functional>
#include <memory>
#include <string>

#include "net/http.hpp"

namespace net::detail {

// One read of a relayed body: the bytes that came (none at times at the
// end), `end` once the body is complete, or `error` when it broke off.
struct BodyPiece {
  std::string bytes;
  bool end = false;
  std::string error;
};

// The rest of a request body (see DeferredConn::relayBody). Used on the
// connection's loop only.
class BodyFeed {
 public:
  virtual ~BodyFeed() = default;
  // The next bytes, at most `max`: `got` runs on the loop once some came,
  // the body ended, or the read failed (the client left, sent nothing for
  // the idle deadline, or broke the framing). A client that waits for 100
  // Continue is sent it first. One at a time; not called back once the
  // feed was stopped or the connection is gone.
  virtual void next(size_t max, std::function<void(BodyPiece)> got) = 0;
  // The rest is not wanted (the backend answered first): a pending read
  // ends, and the connection closes after its answer.
  virtual void stop() = 0;
};

class DeferredConn {
 public:
  virtual ~DeferredConn() = default;
  // On the handler's worker, before it returns: once it has, `start` runs
  // on the connection's loop with the feed of what is left of the body.
  // The connection reads the body only through the feed, and goes on with
  // its answer once the feed ended or was stopped.
  virtual void relayBody(std::function<void(std::shared_ptr<BodyFeed>)> start) = 0;
  // Answers by taking the connection over: `fn` runs on the connection's
  // loop once the connection is the loop's again, with a writer whose
  // hijackHandle() hands it over. The server is done with the connection
  // after `fn`, taken or not. False when answered already.
  virtual bool completeTakeover(std::function<void(ResponseWriter&)> fn) = 0;
};

}  // namespace net::detail
