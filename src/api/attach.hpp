#pragma once
// The terminal attach WebSocket ("/api/attach"): one connection per client
// and session. The handler authenticates the upgrade itself (subprotocol
// token, attach ticket for a device with a key), sends the opening frames and
// the replay, then streams the session's output as binary messages and its
// control frames as text while it reads the client's input.
//
// Socket I/O belongs to the connection's own I/O thread (net::WsConn); the
// threads here only queue messages on it or take from it:
//   - the handler's thread: opening, then the read loop;
//   - the output pump: session output queue -> binary messages;
//   - the control pump: session control queue -> text messages;
//   - the pinger: a ping every 10 s, the pong awaited at most 10 s.
// A session never waits for a client: a client whose output queue overflows
// has its stream ended with kAttachLaggedCode after the last chunk it got, so
// it reconnects and resumes from the ring without a hole.
#include <chrono>

#include "net/http.hpp"

namespace session {
class Manager;
}

namespace api {

// "Try again later": the client fell behind; reconnect with its position.
inline constexpr int kAttachLaggedCode = 1013;
inline constexpr const char* kAttachLaggedReason = "output lagged; resume";

void handleAttach(session::Manager& m, net::ResponseWriter& w, net::Request& r);

// Tests: the ping period and the pong deadline (10 s each by default).
void setAttachPingForTest(std::chrono::milliseconds every, std::chrono::milliseconds wait);

}  // namespace api
