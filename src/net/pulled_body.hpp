#pragma once
// A response body made a piece at a time as the client takes it: the
// connection's loop writes it and asks for the next piece only when little
// waits unsent, so a client that reads slowly (or not at all) holds no
// worker and no more than a few pieces of memory, whatever the body's size.
// Every body that may be large and is produced progressively (file ranges,
// compressed bundles, downloads) goes out through this.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace net {

// The next piece of the body, of at most `max` bytes: "" at its end,
// nullopt when it cannot be made (the body then stops short and the
// connection closes).
using PullPiece = std::function<std::optional<std::string>(size_t max)>;

// Where a source runs: on a worker (it may wait on the disk), or right on
// the loop (it only copies from memory).
enum class PullOn { Worker, Loop };

// Sends the body for the status and header set on `w` (framed by its
// Content-Length, else chunked). From the connection's loop when `w` can
// hand the body over; else the pieces are written here in turn. False when
// the body could not be sent whole right away (here) or handed over.
bool sendPulled(ResponseWriter& w, PullPiece next, PullOn where);

// Makes and writes the whole body here, on the caller's thread: for a body
// small enough to go out with the response.
bool writePulled(ResponseWriter& w, const PullPiece& next);

// The same into a stream taken already (a deferred answer's).
void pumpInto(std::shared_ptr<ResponseStream> out, PullPiece next, PullOn where);

}  // namespace net
