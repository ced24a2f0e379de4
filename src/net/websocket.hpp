#pragma once
// WebSocket options and names shared by the server side and the dialling
// client. Both run as the same loop WebSocket (net/loop_websocket.hpp) on a
// pool loop: no connection has a thread of its own. A dialled connection's
// sends from any number of threads only enqueue, so a slow peer never blocks
// a producer; received messages wait in a bounded inbox for the owner's
// read (while it holds 64 unread messages, reading pauses until the owner
// reads again).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "util/result.hpp"

namespace net {

// Every message from a peer may hold at most this many bytes by default; a
// longer one closes the connection with 1009 (message too big).
inline constexpr size_t kWsDefaultReadLimit = 32768;
// A closing connection's waits: for the peer's answer to our close frame,
// and, before that, for the peer to take the bytes ahead of it (a phone in
// the background reads again after a while, and should then find the close
// frame next; as the server's write deadline for any reply).
inline constexpr std::chrono::milliseconds kWsCloseAnswerWait{3000};
inline constexpr std::chrono::milliseconds kWsCloseWriteWait{30000};

struct WsAcceptOptions {
  // Subprotocols the server offers, in preference order. The first entry the
  // client also lists is selected and echoed; none selected when the client
  // lists none of them (the upgrade still succeeds).
  std::vector<std::string> subprotocols;
  // Origin patterns (shell-style wildcards, compared without regard to case).
  // A pattern holding "://" is matched against "scheme://host", any other
  // against the origin's host (with port when it has one). An upgrade with no
  // Origin header or an Origin of the request's own host is always accepted.
  std::vector<std::string> originPatterns;
  // Accept any origin (no check at all).
  bool insecureSkipVerify = false;
  // Negotiate permessage-deflate (with context takeover) when the client
  // offers it.
  bool compression = true;
  // Largest message read from the peer; 0 means kWsDefaultReadLimit.
  size_t readLimit = kWsDefaultReadLimit;
  // Outbound bytes allowed to wait in the queue; send() refuses beyond it.
  size_t maxQueuedBytes = 16u << 20;
  // A connection on a pool loop (net/loop_websocket.hpp): how long its close
  // frame waits for the peer's answer once written, and, before that, for
  // the peer to take each write ahead of it.
  std::chrono::milliseconds closeAnswerWait = kWsCloseAnswerWait;
  std::chrono::milliseconds closeWriteWait = kWsCloseWriteWait;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Status codes of close frames used across the program.
inline constexpr int kWsNormalClosure = 1000;
inline constexpr int kWsGoingAway = 1001;
inline constexpr int kWsPolicyViolation = 1008;
inline constexpr int kWsMessageTooBig = 1009;

class WsConn {
 public:
  virtual ~WsConn() = default;  // closes abruptly when still open

  // Queues a text or binary message. Never blocks. False (nothing queued)
  // once the connection is closed or when the queue already holds more than
  // maxQueuedBytes.
  virtual bool sendText(std::string data) = 0;
  virtual bool sendBinary(std::string data) = 0;
  // Queues a message and waits until it has been written to the socket or
  // `timeout` passes. False when the connection failed or the time ran out
  // (the message may still go out later in that case). For pumps that want
  // back-pressure so their own source queue drops instead.
  virtual bool sendWait(WsMessage msg, std::chrono::milliseconds timeout) = 0;

  // Blocks until a message arrives, the connection ends, or `timeout` passes.
  // nullopt on timeout or end; closed() tells them apart. Negative timeout =
  // wait without limit. One reader at a time.
  virtual std::optional<WsMessage> read(std::chrono::milliseconds timeout) = 0;

  // Sends a ping and waits for its pong. False when the pong did not come
  // within `timeout` or the connection failed.
  virtual bool ping(std::chrono::milliseconds timeout) = 0;

  // Sends a close frame (after what is already queued), waits briefly for the
  // peer's answer and closes the socket. Idempotent; safe from any thread.
  virtual void close(int code = kWsNormalClosure, std::string reason = "") = 0;
  // Drops the connection at once (no close handshake). Wakes a blocked read.
  virtual void abort() = 0;

  virtual bool closed() const = 0;
  // The close code the peer sent (0 when none arrived) and why the connection
  // ended ("" while open).
  virtual int closeCode() const = 0;
  virtual std::string closeReason() const = 0;
  // The negotiated subprotocol ("" when none).
  virtual std::string subprotocol() const = 0;
  // Whether permessage-deflate was negotiated.
  virtual bool compressed() const = 0;
  // Bytes waiting in the outbound queue.
  virtual size_t queuedBytes() const = 0;
};

// Whether the request is a WebSocket upgrade request (GET with "Upgrade:
// websocket" and a "Connection" holding "upgrade").
bool isWebSocketUpgrade(const Request& r);

// The origin check of an upgrade, exposed for tests: true when a request with
// this Origin header value (may be empty) and Host may be upgraded.
bool wsOriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns);

struct WsDialOptions {
  std::vector<std::string> subprotocols;  // offered in this order
  Headers headers;                        // extra request headers (e.g. Origin)
  // Offer permessage-deflate. Off by default: Beast's client-side deflate
  // produced a stream its own server could not inflate for a highly
  // repetitive 32 KiB message followed by another message.
  bool compression = false;
  size_t readLimit = 0;  // 0 = no limit from our side
  size_t maxQueuedBytes = 16u << 20;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // connect + handshakes
  // "wss://": an extra CA bundle (PEM file) trusted beside the system store
  // (which honours SSL_CERT_FILE). The peer's certificate and host name are
  // always verified.
  std::string caFile;
};

// Opens a client connection to "ws://host:port/path?query" or, over TLS,
// "wss://..." (other schemes are refused with an error). Errors name the
// host, never the path or query (where a key may travel). On a handshake
// refusal the error message carries the HTTP status, for example
// "websocket: status 403".
util::Result<std::shared_ptr<WsConn>> wsDial(const std::string& url, const WsDialOptions& opts = {});

}  // namespace net
