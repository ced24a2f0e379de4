#pragma once
// The HTTP types every handler uses. They mirror a plain request/response
// model (a response writer with a header map, a status written once, body
// writes, and a flush for streams) and keep the HTTP library out of every
// header but the few in this folder that implement them.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace net {

// An ordered multi-map of header fields with case-insensitive names.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every value
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Percent-decoding of a URL path or query component ("+" is a space only in
// queries). nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// Parses a raw query into (name, value) pairs in order, decoded.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// Reads the request body incrementally (the server supplies it).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `max` bytes into `out` (appending). Returns 0 at the end;
  // an error when the connection failed.
  virtual util::Result<size_t> read(std::string& out, size_t max) = 0;
};

enum class BodyError { TooLarge, ReadFailed };

struct Request {
  std::string method;    // "GET"
  std::string target;    // raw request target: path and "?" query as sent
  std::string path;      // decoded path
  std::string rawPath;   // path as sent (still escaped)
  std::string rawQuery;  // without the "?"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // TCP peer "ip:port" ("[v6]:port" for IPv6)
  // The connection came from a front end of ours that named its client with
  // the shared secret: remoteAddr is that client, and nothing the client
  // wrote (X-Forwarded-For and the like) says more about who it is.
  bool forwarded = false;
  bool tls = false;
  std::shared_ptr<BodySource> body;  // may be null for an empty body
  // Values that wrappers attach for handlers (e.g. the authenticated device).
  std::vector<std::pair<std::string, std::string>> context;
  // What the route table that took the request hands its handlers (the
  // stores it serves), typed by the layer that puts it there.
  std::any services;

  // First value of the query parameter, "" when missing.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  std::string contextValue(std::string_view key) const;
  void setContext(std::string key, std::string value);
  // The segment a "{name}" wildcard of the matched pattern stood for.
  std::string pathValue(std::string_view name) const { return contextValue("path." + std::string(name)); }
  void setPathValue(std::string_view name, std::string v) { setContext("path." + std::string(name), std::move(v)); }
  // Reads the whole body through `cap`: TooLarge when it holds more.
  std::expected<std::string, BodyError> readBody(size_t cap);
};

class Loop;

// A response body produced over time without holding a thread (event
// streams, proxied streams): the handler takes it from its writer and
// returns; the connection's loop writes what is sent, in order. The stream
// ends when the client leaves, when the client takes no bytes for the
// server's write deadline, when more than maxQueued bytes wait (a client
// that cannot keep up), or when the producer finishes it; the connection is
// then closed.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Queues bytes of the body. Never blocks; any thread. False once the
  // stream is over (nothing queued).
  virtual bool send(std::string data) = 0;
  // Ends the body after what is queued. Any thread; idempotent.
  virtual void finish() = 0;
  // Ends the body at once, short of its framing, when it cannot be made
  // whole: what is queued is dropped and the connection closes, so the
  // client never takes a cut body for a whole one. Any thread.
  virtual void abort() = 0;
  // Bytes queued and not yet written (any thread).
  virtual size_t queuedBytes() const = 0;
  // Calls `fn` once on the stream's loop when the stream is over (at once,
  // posted, when it is over already). One at a time.
  virtual void onClosed(std::function<void()> fn) = 0;
  // Calls `fn` once on the stream's loop when fewer than `bytes` wait (for
  // producers that pace themselves). One at a time.
  virtual void whenBelow(size_t bytes, std::function<void()> fn) = 0;
  virtual bool closed() const = 0;
  // The loop the stream is written from (timers of the producer belong
  // there).
  virtual Loop& loop() = 0;
};

class ResponseWriter;
using Handler = std::function<void(ResponseWriter&, Request&)>;

// A response answered later, from any thread, without a worker waiting for
// it (a result another thread produces, under a deadline the producer keeps
// on the loop): the handler takes it from its writer and returns.
class DeferredReply {
 public:
  // One dropped without an answer ends its connection.
  virtual ~DeferredReply() = default;
  // Writes the response through `fill`, into a writer that holds it whole
  // (a flush, a stream or a takeover is refused there), and sends it from
  // the connection's loop. Only the first call answers; later ones return
  // false. Any thread.
  virtual bool complete(const std::function<void(ResponseWriter&)>& fill) = 0;
  // Answers with a body that follows over time: `head` sets the status and
  // header (what it writes to the body goes first), and the body goes on as
  // a stream (see ResponseStream) from the connection's loop once the
  // connection is free for it; the connection closes after it. Null when
  // answered already, or when the answer has no body to stream (a HEAD
  // request, a status without one): what `head` wrote was then the whole
  // answer. Any thread.
  virtual std::shared_ptr<ResponseStream> completeStream(const std::function<void(ResponseWriter&)>& head) = 0;
  // Calls `fn` once, on any thread, when the connection ends while the
  // answer is awaited or going out (the client left, the server stopped: a
  // producer waiting on a slow source gives up then); dropped uncalled
  // once the connection goes on to another request.
  virtual void onEnded(std::function<void()> fn) = 0;
  // The connection's loop (timers of the producer belong there).
  virtual Loop& loop() = 0;
};

// What a handler writes to. The status is sent with the first body write or
// flush (200 unless writeHeader was called before).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  // Appends to the body; false once the client is gone.
  virtual bool write(std::string_view data) = 0;
  // Sends what is buffered now (switching to a streamed body); false once the
  // client is gone.
  virtual bool flush() = 0;
  virtual int status() const = 0;          // what was (or will be) sent
  virtual bool headerWritten() const = 0;  // writeHeader or a write happened
  // Takes over the connection (for WebSocket upgrades and tunnels). Returns
  // the raw socket's file descriptor owner; see net/websocket.hpp for the
  // supported use. Null when the writer cannot be hijacked.
  virtual void* hijackHandle() { return nullptr; }
  // True once the client has closed its side or the connection broke (a
  // cheap non-blocking check for long waits such as event streams). Writers
  // that cannot tell answer false.
  virtual bool clientGone() { return false; }
  // Sends the status and header now and hands the body over as a stream the
  // connection's loop writes (see ResponseStream); the handler may then
  // return at once, and writes no more to this writer. Null when the writer
  // cannot (a test recorder, a wrapper that must see every byte): the
  // handler then writes and flushes as usual.
  virtual std::shared_ptr<ResponseStream> detachStream() { return nullptr; }
  // Holds the response back for `d` after the handler returns, then sends
  // it from the connection's loop: the handler's worker is free during the
  // wait (a failure delay costs no thread). The response must stay
  // buffered: a flush, a stream or a takeover after this waits out the
  // delay on the spot. False when the writer cannot hold (a test recorder,
  // a wrapper): the caller then waits itself.
  virtual bool delayReply(std::chrono::milliseconds) { return false; }
  // Hands the response over to be answered later (see DeferredReply); the
  // handler then writes no more to this writer. Null when the writer cannot
  // (a test recorder, a wrapper): the handler then waits and writes itself.
  virtual std::shared_ptr<DeferredReply> deferReply() { return nullptr; }
  // See whenBodyArrives: takes `next` to run once the body is in (true), or
  // declines (false) when the body is here already or the writer cannot
  // wait (a test recorder, a wrapper): the caller then runs it itself.
  virtual bool awaitBody(size_t /*cap*/, const Handler& /*next*/) { return false; }
};

// Delays the response `w` is writing by `d`: held by the connection when it
// can, else waited out here.
void delayReply(ResponseWriter& w, std::chrono::milliseconds d);

// The body a checked request commonly takes in whole before its handler
// goes on (see whenBodyArrives), so a client that sends slowly holds no
// worker. The server itself reads only a small window of a body before the
// handler has judged the request.
inline constexpr size_t kBodyReadAhead = 512 * 1024;

// Runs `next` once the request body has arrived whole, or more than `cap`
// bytes of it (the handler refuses those as before), or failed: at once when
// it is here already, else on a worker once the connection's loop has read
// it (answering a 100-continue first), with no thread held while the client
// sends. The header fields set so far carry over; the caller returns at once
// after this and writes nothing more. A handler that takes a body past
// kBodyReadAhead calls this once its checks have passed, before it reads.
void whenBodyArrives(ResponseWriter& w, Request& r, size_t cap, const Handler& next);

// Plain-text error answer: the message and "\n", with "Content-Type"
// "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff"; a
// 401 also says "WWW-Authenticate: Bearer" unless the caller named another
// challenge.
void httpError(ResponseWriter& w, std::string_view msg, int status);
// True when the request uses `method`; otherwise answers 405 "method".
bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method);
// Answers 405 with `msg`, naming in Allow the methods the resource takes
// ("GET, POST").
void methodNotAllowed(ResponseWriter& w, std::string_view allow, std::string_view msg = "method");

}  // namespace net
