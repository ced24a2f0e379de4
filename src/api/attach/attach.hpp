#pragma once
// The terminal attach WebSocket ("/api/attach"): one connection per client
// and session. The handler authenticates the upgrade itself (subprotocol
// token, attach ticket for a device with a key), sends the opening frames and
// the replay, then streams the session's output as binary messages and its
// control frames as text while it reads the client's input.
//
// After the upgrade (on the server's connection thread, which then goes
// back to the server) the connection runs on one of the manager's event
// loops, the one that reads its session's console:
//   - the client's messages are handled there; input the console takes at
//     once is written there, and anything that may wait (a full console, a
//     resize, a submit, a removal) goes, in order, to a lane drained by a
//     short-lived thread;
//   - the session's output queue and control queue wake the loop when
//     something arrives; queued chunks go out joined into one frame;
//   - a ping every 10 s, the pong awaited at most 10 s.
// A session never waits for a client that stops reading: a client whose
// output queue overflows while its socket takes no more has its stream ended
// with kAttachLaggedCode after the last chunk it got, so it reconnects and
// resumes from the ring without a hole. A client whose socket still takes
// bytes is behind only because its loop is busy (serving many others): the
// console waits for it instead.
#include <chrono>

#include "net/http.hpp"
#include "net/websocket.hpp"

namespace session {
class Manager;
}

namespace api {

// "Try again later": the client fell behind; reconnect with its position.
inline constexpr int kAttachLaggedCode = 1013;
inline constexpr const char* kAttachLaggedReason = "output lagged; resume";

// The waits of one attach (tests and benchmarks shorten or stretch them).
struct AttachTiming {
  std::chrono::milliseconds pingEvery{10'000};  // a ping this long after the last pong
  std::chrono::milliseconds pongWait{10'000};   // a pong missing this long drops the client
  // After a resize asked for by the attach, the program gets this long to
  // redraw at the new size before the replay is taken.
  std::chrono::milliseconds resizePause{100};
  // Our close frame, once written, waits this long for the client's answer.
  std::chrono::milliseconds closeAnswerWait = net::kWsCloseAnswerWait;
};

// "/api/attach": a client's WebSocket to one session's console.
void handleAttach(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// The same with other waits.
void handleAttachWith(session::Manager& m, net::ResponseWriter& w, net::Request& r, const AttachTiming& timing);
// Attaches still waiting out the resize pause. Each holds its manager: tests let
// a manager go only once none is left.
size_t attachesPausing();

}  // namespace api
