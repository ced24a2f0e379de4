// The HTTP/1.1 server: synchronous Beast parsing on one thread per
// connection. Responses are framed by hand (status line, header, body) so a
// handler can stream: the body is buffered until the handler flushes or the
// buffer grows large, then sent chunked (or raw when the handler declared a
// Content-Length).
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "net/hijack.hpp"
#include "net/http_date.hpp"
#include "net/server.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kStreamThreshold = 64 * 1024;  // buffered body before streaming starts
constexpr size_t kDrainLimit = 256 * 1024;      // unread body drained to keep a connection

// The peer's address alone, the key of the per-peer cap (an IPv4 peer seen on
// a dual-stack socket counts as itself).
std::string peerKey(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string sniffType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::string lower = util::toLower(head.substr(0, std::min<size_t>(head.size(), 64)));
  size_t i = 0;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\r' || lower[i] == '\n')) ++i;
  std::string_view l(lower);
  l.remove_prefix(i);
  if (l.starts_with("<!doctype html") || l.starts_with("<html") || l.starts_with("<head") || l.starts_with("<body"))
    return "text/html; charset=utf-8";
  if (l.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("%PDF-")) return "application/pdf";
  bool binary = false;
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) binary = true;
  if (!binary && util::validUTF8(head.substr(0, util::cutUTF8(head, head.size()).size()))) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

struct ServerState;

// One live connection as the server tracks it (for stop and deadlines).
struct ConnSlot {
  int fd = -1;
  bool hijacked = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string peer;
  bool kept = false;  // taken over and still counted until its owner lets go
};

struct ServerState {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  ServerOptions opts;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ConnSlot> conns;
  std::map<std::string, size_t> perPeer;  // live connections by peer address
  uint64_t nextId = 1;
  bool stopping = false;
  bool acceptDone = false;
  std::string acceptError;

  void setDeadline(uint64_t id, std::optional<std::chrono::steady_clock::time_point> d) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.deadline = d;
  }
  // Forgets a connection; mu held.
  void eraseLocked(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    auto p = perPeer.find(it->second.peer);
    if (p != perPeer.end() && --p->second == 0) perPeer.erase(p);
    conns.erase(it);
  }
};

class ConnWriter;

// A request body read straight from the connection. Every wait for more bytes
// is bounded: by the idle deadline, and while draining by the drain's end too.
class ParserBody : public BodySource {
 public:
  using Clock = std::chrono::steady_clock;
  ParserBody(std::shared_ptr<ServerState> st, uint64_t id, tcp::socket& s, beast::flat_buffer& b,
             bhttp::request_parser<bhttp::buffer_body>& p, bool expectContinue)
      : st_(std::move(st)), id_(id), sock_(s), buf_(b), parser_(p), expectContinue_(expectContinue) {}
  // No read waits past `until` from now on.
  void limitUntil(Clock::time_point until) { limit_ = until; }
  util::Result<size_t> read(std::string& out, size_t max) override {
    if (failed_) return util::fail("connection failed");
    if (parser_.is_done() || max == 0) return size_t(0);
    if (expectContinue_) {
      expectContinue_ = false;
      beast::error_code ec;
      asio::write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) {
        failed_ = true;
        return util::fail(ec.message());
      }
    }
    size_t want = std::min<size_t>(max, 65536);
    // Beast reads no more than the buffer's free capacity (512 bytes at
    // least): without room made here a large body arrives 512 bytes per
    // system call.
    if (buf_.capacity() - buf_.size() < want) buf_.reserve(buf_.size() + want);
    size_t old = out.size();
    out.resize(old + want);
    for (;;) {
      auto until = Clock::now() + st_->opts.bodyIdleTimeout;
      if (limit_ && *limit_ < until) until = *limit_;
      // With nothing buffered the next bytes must come from the peer: wait
      // for them here, so a stalled body fails without losing the response.
      if (buf_.size() == 0 && !readable(until)) {
        out.resize(old);
        failed_ = true;
        return util::fail("request body read timed out");
      }
      parser_.get().body().data = out.data() + old;
      parser_.get().body().size = want;
      beast::error_code ec;
      // A partial chunk frame in the buffer can still make the parser wait on
      // the socket; the watcher shuts the connection down at the deadline.
      st_->setDeadline(id_, until);
      bhttp::read_some(sock_, buf_, parser_, ec);
      st_->setDeadline(id_, std::nullopt);
      size_t got = want - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        out.resize(old + got);
        failed_ = true;
        return util::fail(ec.message());
      }
      if (got > 0 || parser_.is_done()) {
        out.resize(old + got);
        consumed_ += got;
        return got;
      }
    }
  }
  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  size_t consumed() const { return consumed_; }

 private:
  // True when the socket has bytes (or an error or end) before `until`.
  bool readable(Clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) left = 0;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // let the read report it
    }
  }

  std::shared_ptr<ServerState> st_;
  uint64_t id_;
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectContinue_;
  bool failed_ = false;
  size_t consumed_ = 0;
  std::optional<Clock::time_point> limit_;
};

class ConnWriter : public ResponseWriter, public detail::HijackHandle {
 public:
  ConnWriter(std::shared_ptr<ServerState> st, uint64_t id, tcp::socket& s, beast::flat_buffer& b, bool head, bool http10,
             bool keepAlive)
      : st_(std::move(st)), id_(id), sock_(s), buf_(b), head_(head), http10_(http10), keepAlive_(keepAlive) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wroteHeader_ = true;
  }
  bool write(std::string_view data) override {
    if (hijacked_ || failed_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (data.empty()) return true;
    if (!bodyAllowed(status_)) return true;  // silently dropped, like Go (which errors)
    written_ += data.size();
    if (!streaming_) {
      buffered_.append(data);
      if (buffered_.size() > kStreamThreshold) return startStreaming();
      return true;
    }
    return sendBody(data);
  }
  bool flush() override {
    if (hijacked_ || failed_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (!streaming_) return startStreaming();
    return true;
  }
  int status() const override { return status_; }
  bool headerWritten() const override { return wroteHeader_; }
  void* hijackHandle() override { return static_cast<detail::HijackHandle*>(this); }
  bool clientGone() override {
    if (hijacked_) return true;
    if (failed_) return true;
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }

  int take(std::string& leftover) override {
    if (hijacked_ || streaming_) return -1;
    {
      std::lock_guard lk(st_->mu);
      auto it = st_->conns.find(id_);
      if (it != st_->conns.end()) {
        it->second.hijacked = true;
        it->second.fd = -1;
        it->second.deadline.reset();
      }
    }
    hijacked_ = true;
    auto d = buf_.data();
    leftover.assign(static_cast<const char*>(d.data()), d.size());
    buf_.consume(buf_.size());
    beast::error_code ec;
    int fd = sock_.release(ec);
    if (ec) return -1;
    return fd;
  }

  std::function<void()> keepCounted() override {
    {
      std::lock_guard lk(st_->mu);
      auto it = st_->conns.find(id_);
      if (it == st_->conns.end()) return [] {};
      it->second.kept = true;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [st = st_, id = id_, done] {
      if (done->exchange(true)) return;
      std::lock_guard lk(st->mu);
      st->eraseLocked(id);
      st->cv.notify_all();
    };
  }

  // Completes the response after the handler returned. False when the
  // connection must close.
  bool finish() {
    if (hijacked_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (!streaming_) {
      if (bodyAllowed(status_) && !headers_.has("Content-Length") && !headers_.has("Transfer-Encoding"))
        headers_.set("Content-Length", std::to_string(buffered_.size()));
      if (!sendHeader(false)) return false;
      if (!head_ && !buffered_.empty() && !rawWrite(buffered_)) return false;
      buffered_.clear();
    } else if (chunked_) {
      if (!rawWrite("0\r\n\r\n")) return false;
    } else if (closeDelimited_) {
      return false;
    } else if (declaredLength_ >= 0 && (int64_t)written_ != declaredLength_ && !head_) {
      return false;  // the body did not match its declared length
    }
    return !failed_ && keepAlive_ && !mustClose_;
  }
  bool failed() const { return failed_; }
  bool hijacked() const { return hijacked_; }
  // The server decided to close after this response (unread body, errors).
  void forceClose() { mustClose_ = true; }

 private:
  bool startStreaming() {
    streaming_ = true;
    bool allowed = bodyAllowed(status_);
    if (allowed && !head_) {
      if (headers_.has("Content-Length")) {
        declaredLength_ = util::parseInt(headers_.get("Content-Length")).value_or(-1);
      } else if (http10_) {
        closeDelimited_ = true;
        mustClose_ = true;
      } else {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      }
    }
    if (!sendHeader(true)) return false;
    std::string pending;
    pending.swap(buffered_);
    if (!pending.empty()) return sendBody(pending);
    return true;
  }

  bool sendBody(std::string_view data) {
    if (head_ || data.empty()) return !failed_;
    if (chunked_) {
      std::string frame = util::sprintf("%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(data.data(), data.size()),
                                             asio::buffer("\r\n", 2)};
      beast::error_code ec;
      asio::write(sock_, bufs, ec);
      if (ec) failed_ = true;
      return !failed_;
    }
    return rawWrite(data);
  }

  bool sendHeader(bool streaming) {
    if (!headers_.has("Content-Type") && bodyAllowed(status_) && !head_) {
      if (!buffered_.empty()) headers_.set("Content-Type", sniffType(buffered_));
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate(std::time(nullptr)));
    if (!keepAlive_ || mustClose_) headers_.set("Connection", "close");
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
    if (reason.empty() || reason == "<unknown-status>") reason = "status code " + std::to_string(status_);
    std::string out = util::sprintf("HTTP/1.%d %d ", http10_ ? 0 : 1, status_) + reason + "\r\n";
    for (auto& [k, v] : headers_.all()) {
      // Header values never carry line breaks onto the wire.
      std::string val = v;
      for (auto& c : val)
        if (c == '\r' || c == '\n') c = ' ';
      out += k + ": " + val + "\r\n";
    }
    out += "\r\n";
    return rawWrite(out);
  }

  bool rawWrite(std::string_view data) {
    if (failed_) return false;
    beast::error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  std::shared_ptr<ServerState> st_;
  uint64_t id_;
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bool head_, http10_, keepAlive_;
  Headers headers_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool mustClose_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  int64_t declaredLength_ = -1;
  size_t written_ = 0;
  std::string buffered_;
};

namespace {

void writeSimple(tcp::socket& s, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string out = util::sprintf("HTTP/1.1 %d ", status) + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  beast::error_code ec;
  asio::write(s, asio::buffer(out), ec);
}

// After an error answer to a request that is still arriving (an oversized
// header): stop sending, then read and drop what the client still sends for
// a short while. Closing with unread data would reset the connection, and the
// reset can destroy the answer before the client reads it.
void lingerAfterError(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  size_t dropped = 0;
  while (dropped < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

// Fills the request's target parts; false when the target is malformed.
bool splitTarget(std::string_view target, Request& r) {
  std::string_view t = target;
  if (!t.starts_with("/")) {
    // Absolute form "http://host/path?q" (proxies) or "*" (OPTIONS).
    auto scheme = t.find("://");
    if (t == "*") {
      r.rawPath = "*";
      r.path = "*";
      return true;
    }
    if (scheme == std::string_view::npos) return false;
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  auto hash = r.rawQuery.find('#');
  if (hash != std::string::npos) r.rawQuery.resize(hash);
  auto d = percentDecode(r.rawPath, false);
  if (!d) return false;
  r.path = *d;
  return true;
}

// Serves requests on one connection until it closes; true when a handler
// took the connection over.
bool serveRequests(const std::shared_ptr<ServerState>& st, uint64_t id, tcp::socket& sock, const std::string& remote) {
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(st->opts.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    st->setDeadline(id, std::chrono::steady_clock::now() + st->opts.headerTimeout);
    beast::error_code ec;
    try {
      bhttp::read_header(sock, buf, parser, ec);
    } catch (const std::length_error&) {
      // One header field (name or value) of 64 KiB or more: the parser's
      // field table cannot hold it and throws rather than reporting it.
      st->setDeadline(id, std::nullopt);
      writeSimple(sock, 431, "431 Request Header Fields Too Large");
      lingerAfterError(sock);
      return false;
    }
    st->setDeadline(id, std::nullopt);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeSimple(sock, 431, "431 Request Header Fields Too Large");
        lingerAfterError(sock);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
               ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor && buf.size() > 0)
        writeSimple(sock, 400, "400 Bad Request");
      return false;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.headers.get("Host");
    req.remoteAddr = remote;
    if (!splitTarget(req.target, req)) {
      writeSimple(sock, 400, "400 Bad Request");
      return false;
    }
    if (msg.version() == 11 && !req.headers.has("Host")) {
      writeSimple(sock, 400, "400 Bad Request: missing required Host header");
      return false;
    }
    bool expectContinue = util::equalFold(req.headers.get("Expect"), "100-continue");
    auto body = std::make_shared<ParserBody>(st, id, sock, buf, parser, expectContinue);
    req.body = body;
    bool keepAlive = msg.keep_alive();
    ConnWriter w(st, id, sock, buf, req.method == "HEAD", msg.version() == 10, keepAlive);
    try {
      st->handler(w, req);
    } catch (const std::exception& e) {
      util::logf("http: panic serving %s: %s", remote.c_str(), e.what());
      if (!w.headerWritten()) {
        w.header().set("Connection", "close");
        httpError(w, "Internal Server Error", 500);
      }
      w.forceClose();
    } catch (...) {
      util::logf("http: panic serving %s", remote.c_str());
      w.forceClose();
    }
    if (w.hijacked()) return true;
    // Leave the connection reusable only when the request body is consumed
    // (a little is drained, briefly); otherwise close after this response.
    if (!body->done() && !body->failed()) {
      if (expectContinue && body->consumed() == 0) {
        w.forceClose();  // the client is still waiting for 100 Continue
      } else {
        body->limitUntil(std::chrono::steady_clock::now() + st->opts.drainTimeout);
        std::string sink;
        size_t drained = 0;
        while (!body->done() && drained < kDrainLimit) {
          sink.clear();
          auto n = body->read(sink, 65536);
          if (!n || *n == 0) break;
          drained += *n;
        }
        if (!body->done()) w.forceClose();
      }
    }
    if (body->failed()) w.forceClose();
    if (!w.finish()) return false;
  }
}

void serveConn(std::shared_ptr<ServerState> st, uint64_t id, tcp::socket sock) {
  bool hijacked = false;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = endpointText(ep);
  }
  // Nothing may escape a connection thread: the process would end.
  try {
    hijacked = serveRequests(st, id, sock, remote);
  } catch (const std::exception& e) {
    util::logf("http: connection %s ended by an error: %s", remote.c_str(), e.what());
  } catch (...) {
    util::logf("http: connection %s ended by an unknown error", remote.c_str());
  }
  {
    // Forget the descriptor before closing it, so the watcher and stop()
    // never shut down a number the kernel has handed to a new connection.
    std::lock_guard lk(st->mu);
    auto it = st->conns.find(id);
    if (it != st->conns.end()) it->second.fd = -1;
  }
  if (!hijacked) {
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }
  std::lock_guard lk(st->mu);
  // A connection whose new owner keeps it counted is forgotten when that
  // owner lets go.
  if (auto it = st->conns.find(id); it != st->conns.end() && it->second.kept) return;
  st->eraseLocked(id);
  st->cv.notify_all();
}

// Answers a connection the server will not serve (over a cap) and closes it,
// without ever blocking the accept thread on a slow peer.
void refuseConn(tcp::socket& sock) {
  beast::error_code ec;
  sock.non_blocking(true, ec);
  writeSimple(sock, 503, "503 Service Unavailable: too many connections");
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

class ServerImpl : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<ServerState> st) : st_(std::move(st)) {}
  ~ServerImpl() override { stop(); }

  std::string addr() const override { return st_->addr; }

  void run() {
    acceptThread_ = std::thread([st = st_] { acceptLoop(st); });
    watchThread_ = std::thread(util::guarded("http watch", [st = st_] { watchLoop(st); }));
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
      st_->cv.notify_all();
    }
    ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    if (watchThread_.joinable()) watchThread_.join();
    std::unique_lock lk(st_->mu);
    for (auto& [id, c] : st_->conns)
      if (!c.hijacked && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    // Handlers that ignore their dead connection are left to finish on their
    // own (their threads hold the shared state), bounded so stop returns.
    st_->cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (auto& [id, c] : st_->conns)
        if (!c.hijacked) return false;
      return true;
    });
  }

  util::Status wait() override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->stopping || st_->acceptDone; });
    if (!st_->acceptError.empty() && !st_->stopping) return util::fail(st_->acceptError);
    return {};
  }

  size_t liveConnections() const override {
    std::lock_guard lk(st_->mu);
    return st_->conns.size();
  }

 private:
  static void acceptLoop(std::shared_ptr<ServerState> st) {
    try {
      acceptConnections(st);
    } catch (const std::exception& e) {
      std::lock_guard lk(st->mu);
      st->acceptError = e.what();
      util::logf("http: accept loop ended by an error: %s", e.what());
    }
    std::lock_guard lk(st->mu);
    st->acceptDone = true;
    st->cv.notify_all();
  }

  static void acceptConnections(const std::shared_ptr<ServerState>& st) {
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->stopping) break;
      }
      tcp::socket sock(st->ioc);
      beast::error_code ec;
      st->acceptor.accept(sock, ec);
      if (ec) {
        std::unique_lock lk(st->mu);
        if (st->stopping) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors: let connections end rather than spin.
          st->cv.wait_for(lk, std::chrono::milliseconds(20));
          continue;
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::interrupted)
          continue;
        st->acceptError = ec.message();
        break;
      }
      sock.set_option(tcp::no_delay(true), ec);
      std::string peer;
      if (auto ep = sock.remote_endpoint(ec); !ec) peer = peerKey(ep);
      uint64_t id = 0;
      {
        std::lock_guard lk(st->mu);
        size_t& mine = st->perPeer[peer];
        // Over a cap the peer hears so at once: waiting for a slot would let
        // a few slow clients stop every other client's accept.
        if (st->conns.size() < st->opts.maxConnections && mine < st->opts.maxPerPeer) {
          id = st->nextId++;
          ++mine;
          st->conns[id] = ConnSlot{sock.native_handle(), false, std::nullopt, peer};
        } else if (mine == 0) {
          st->perPeer.erase(peer);
        }
      }
      if (id == 0) {
        refuseConn(sock);
        continue;
      }
      try {
        std::thread([st, id, s = std::move(sock)]() mutable { serveConn(st, id, std::move(s)); }).detach();
      } catch (const std::exception& e) {
        std::lock_guard lk(st->mu);
        st->eraseLocked(id);
        util::logf("http: cannot start connection thread: %s", e.what());
      }
    }
  }

  // Shuts down connections whose request header, or body bytes, did not
  // arrive in time.
  static void watchLoop(std::shared_ptr<ServerState> st) {
    std::unique_lock lk(st->mu);
    while (!st->stopping) {
      st->cv.wait_for(lk, std::chrono::milliseconds(250));
      auto now = std::chrono::steady_clock::now();
      for (auto& [id, c] : st->conns) {
        if (c.deadline && *c.deadline <= now && c.fd >= 0 && !c.hijacked) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.deadline.reset();
        }
      }
    }
  }

  std::shared_ptr<ServerState> st_;
  std::thread acceptThread_, watchThread_;
  std::atomic<bool> stopped_{false};
};

util::Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return util::fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto p = util::parseInt(port);
  if (!p || *p < 0 || *p > 65535) return util::fail("listen tcp " + addr + ": invalid port");
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(*p));
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(*p));
  tcp::resolver res(ioc);
  auto r = res.resolve(host, port, ec);
  if (ec || r.empty()) return util::fail("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
  return r.begin()->endpoint();
}

}  // namespace

util::Result<std::unique_ptr<Server>> Server::start(const std::string& addr, Handler handler, ServerOptions opts) {
  auto st = std::make_shared<ServerState>();
  st->handler = std::move(handler);
  st->opts = opts;
  if (st->opts.maxConnections == 0) st->opts.maxConnections = 1;
  auto ep = resolveListen(st->ioc, addr);
  if (!ep) return util::fail(ep.error());
  beast::error_code ec;
  st->acceptor.open(ep->protocol(), ec);
  if (!ec) st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(*ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::fail("listen tcp " + addr + ": " + ec.message());
  st->addr = endpointText(st->acceptor.local_endpoint(ec));
  auto s = std::make_unique<ServerImpl>(st);
  s->run();
  return std::unique_ptr<Server>(std::move(s));
}

util::Status listenAndServe(const std::string& addr, Handler handler, ServerOptions opts) {
  auto s = Server::start(addr, std::move(handler), opts);
  if (!s) return util::fail(s.error());
  return (*s)->wait();
}

}  // namespace net
