#pragma once
// The HTTP types every handler uses. They mirror a plain request/response
// model (a response writer with a header map, a status written once, body
// writes, and a flush for streams) and keep the HTTP library out of every
// header but the few in this folder that implement them.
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
  std::string method;      // "GET"
  std::string target;      // raw request target: path and "?" query as sent
  std::string path;        // decoded path
  std::string rawPath;     // path as sent (still escaped)
  std::string rawQuery;    // without the "?"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // TCP peer "ip:port" ("[v6]:port" for IPv6)
  bool tls = false;
  std::shared_ptr<BodySource> body;  // may be null for an empty body
  // Values that wrappers attach for handlers (e.g. the authenticated device).
  std::vector<std::pair<std::string, std::string>> context;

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
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text error answer: the message and "\n", with "Content-Type"
// "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff".
void httpError(ResponseWriter& w, std::string_view msg, int status);
// True when the request uses `method`; otherwise answers 405 "method".
bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method);

}  // namespace net
