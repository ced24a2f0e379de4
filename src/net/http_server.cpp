// The HTTP/1.1 server. Every connection lives on a pool loop while it waits
// for a request head (no thread, no buffer); a complete head goes to a
// bounded pool of workers that runs the handler, which may block on its
// body and its writes, and the connection then returns to its loop.
// Responses are framed by hand (status line, header, body) so a handler can
// stream: the body is buffered until the handler flushes or the buffer grows
// large, then sent chunked (or raw when the handler declared a
// Content-Length).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "net/event_loop.hpp"
#include "net/hijack.hpp"
#include "net/http_date.hpp"
#include "net/loop_impl.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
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

// The address part of "ip:port" or "[v6]:port"; "" when it is no address.
std::string addressOf(std::string_view hostPort) {
  std::string_view h = hostPort;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(1, close - 1);
  } else {
    auto colon = h.rfind(':');
    if (colon == std::string_view::npos) return "";
    h = h.substr(0, colon);
  }
  beast::error_code ec;
  auto a = asio::ip::make_address(std::string(h), ec);
  if (ec) return "";
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool loopbackAddress(const std::string& a) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(a, ec);
  return !ec && ip.is_loopback();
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

class Conn;

// One live connection as the server tracks it (for caps, eviction, stop and
// body deadlines).
struct ConnSlot {
  int fd = -1;  // -1 once the connection's owner closed or took it
  bool hijacked = false;
  // A body read on a worker must see bytes before this (the sweep shuts the
  // connection down when it passes).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string peer;
  bool kept = false;     // taken over and still counted until its owner lets go
  bool evicted = false;  // shut down to make room; gone once its loop sees it
  uint64_t idleSeq = 0;  // waiting for a request head since (0: not waiting)
};

struct ServerState {
  LoopPool* pool = nullptr;
  Loop* home = nullptr;  // accepts, sweeps deadlines
  WorkerPool* workers = nullptr;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> sweep;
  std::unique_ptr<asio::steady_timer> retry;
  Handler handler;
  ServerOptions opts;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ConnSlot> conns;
  std::map<std::string, size_t> perPeer;  // live connections by peer address
  std::map<uint64_t, uint64_t> idle;      // idleSeq -> id, oldest first
  uint64_t nextId = 1;
  uint64_t nextIdleSeq = 1;
  size_t evicting = 0;
  bool stopping = false;
  bool acceptDone = false;
  std::string acceptError;

  void setDeadline(uint64_t id, std::optional<std::chrono::steady_clock::time_point> d) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.deadline = d;
  }
  // A connection starts (true) or stops (false) waiting for a request head.
  void setIdle(uint64_t id, bool waiting) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    // Waiting already (since its accept): it keeps its place in the order.
    if (waiting && it->second.idleSeq) return;
    if (it->second.idleSeq) idle.erase(it->second.idleSeq);
    it->second.idleSeq = 0;
    if (waiting && !it->second.evicted) {
      it->second.idleSeq = nextIdleSeq++;
      idle[it->second.idleSeq] = id;
    }
  }
  // Forgets a connection; mu held.
  void eraseLocked(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.idleSeq) idle.erase(it->second.idleSeq);
    if (it->second.evicted && evicting > 0) --evicting;
    auto p = perPeer.find(it->second.peer);
    if (p != perPeer.end() && --p->second == 0) perPeer.erase(p);
    conns.erase(it);
  }
  // Counts the connection as `peer` from now on; false (nothing changed)
  // when that peer already holds its share.
  bool rekey(uint64_t id, const std::string& peer) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    if (it->second.peer == peer) return true;
    size_t& mine = perPeer[peer];
    if (mine >= opts.maxPerPeer) return false;
    ++mine;
    auto p = perPeer.find(it->second.peer);
    if (p != perPeer.end() && --p->second == 0) perPeer.erase(p);
    it->second.peer = peer;
    return true;
  }
  // Time a connection of `peer` gets for its next request head: the full
  // deadline while the table and the peer's share are at most half full,
  // shorter as either fills, so held connections turn over faster exactly
  // when room is scarce.
  std::chrono::milliseconds headTimeout(const std::string& peer) {
    std::lock_guard lk(mu);
    double load = double(conns.size()) / double(opts.maxConnections);
    auto p = perPeer.find(peer);
    if (p != perPeer.end()) load = std::max(load, double(p->second) / double(opts.maxPerPeer));
    auto full = opts.headerTimeout;
    if (load <= 0.5) return full;
    double factor = std::max(0.05, (1.0 - std::min(load, 1.0)) * 2.0);
    auto scaled = std::chrono::milliseconds(static_cast<int64_t>(double(full.count()) * factor));
    return std::max(std::min(full, std::chrono::milliseconds(1000)), scaled);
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

}  // namespace

namespace {

std::string simpleAnswer(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return util::sprintf("HTTP/1.1 %d ", status) + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void writeSimple(tcp::socket& s, int status, std::string_view text) {
  std::string out = simpleAnswer(status, text);
  beast::error_code ec;
  asio::write(s, asio::buffer(out), ec);
}

constexpr size_t kLingerBytes = 1u << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

}  // namespace

// One connection, run as a small state machine on its loop: wait for the
// request head (no thread, no buffer while idle) under a deadline, then run
// the handler on a worker, then back to the loop for the next head. Only one
// side touches the socket at a time: the loop while the head is read, the
// worker while the handler runs.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ServerState> st, uint64_t id, Loop& loop, tcp::socket s, std::string remote, std::string peer)
      : st_(std::move(st)), id_(id), loop_(loop), sock_(std::move(s)), timer_(loop.impl().ioc()),
        remote_(std::move(remote)), peer_(std::move(peer)) {}
  ~Conn() { end(); }

  void start() {
    loop_.post([self = shared_from_this()] { self->readHead(); });
  }

 private:
  enum class Phase { Head, Handler, Closing };

  // Loop: waits for the next request head.
  void readHead() {
    bool stopping;
    {
      std::lock_guard lk(st_->mu);
      stopping = st_->stopping;
    }
    if (stopping) {
      phase_ = Phase::Closing;
      return end();
    }
    phase_ = Phase::Head;
    ++gen_;
    st_->setIdle(id_, true);
    beast::error_code ec;
    sock_.non_blocking(true, ec);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(st_->opts.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    timer_.expires_after(st_->headTimeout(peer_));
    timer_.async_wait([self = shared_from_this(), gen = gen_](const beast::error_code& e) {
      if (e || self->gen_ != gen || self->phase_ != Phase::Head) return;
      // Past the deadline: the pending wait sees the end and closes.
      beast::error_code ig;
      self->sock_.shutdown(tcp::socket::shutdown_both, ig);
      self->sock_.cancel(ig);
    });
    // A pipelined request may already wait in the buffer.
    if (buf_.size() > 0)
      parseHead();
    else
      waitHead();
  }

  void waitHead() {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return self->end();
      self->readSome();
    });
  }

  void readSome() {
    beast::error_code ec;
    size_t avail = sock_.available(ec);
    size_t want = std::clamp<size_t>(avail, 1024, 65536);
    if (buf_.capacity() - buf_.size() < want) buf_.reserve(buf_.size() + want);
    size_t n = sock_.read_some(buf_.prepare(want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitHead();
    if (ec) {
      // The peer left (or the deadline shut it down) before a whole head:
      // nothing to answer.
      if (ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          ec != asio::error::shut_down && buf_.size() > 0)
        return answerAndClose(400, "400 Bad Request", false);
      return end();
    }
    buf_.commit(n);
    parseHead();
  }

  void parseHead() {
    beast::error_code ec;
    try {
      while (buf_.size() > 0 && !parser_->is_header_done()) {
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec || used == 0) break;
      }
    } catch (const std::length_error&) {
      // One header field (name or value) of 64 KiB or more: the parser's
      // field table cannot hold it and throws rather than reporting it.
      return answerAndClose(431, "431 Request Header Fields Too Large", true);
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec == bhttp::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large", true);
    if (ec) return answerAndClose(400, "400 Bad Request", false);
    if (!parser_->is_header_done()) return waitHead();
    onHead();
  }

  // Loop: a whole head arrived; the handler runs on a worker.
  void onHead() {
    phase_ = Phase::Handler;
    ++gen_;
    timer_.cancel();
    st_->setIdle(id_, false);
    auto& msg = parser_->get();
    // A length beyond what a signed 64-bit count holds is no length any
    // handler can honour.
    if (auto cl = parser_->content_length(); cl && *cl > uint64_t(INT64_MAX))
      return answerAndClose(400, "400 Bad Request", false);
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (auto& f : msg) req->headers.add(std::string(f.name_string()), std::string(f.value()));
    req->host = req->headers.get("Host");
    req->remoteAddr = remote_;
    if (!adoptForwardedPeer(*req)) return answerAndClose(503, "503 Service Unavailable: too many connections", false);
    if (!splitTarget(req->target, *req)) return answerAndClose(400, "400 Bad Request", false);
    if (msg.version() == 11 && !req->headers.has("Host"))
      return answerAndClose(400, "400 Bad Request: missing required Host header", false);
    beast::error_code ec;
    sock_.non_blocking(false, ec);
    st_->workers->submit([self = shared_from_this(), req] { self->serve(*req); });
  }

  // A front end of ours names the client it forwards in a private header,
  // proven by the shared secret: the request is then seen and counted as
  // that client. The header never reaches a handler. False when that client
  // already holds its share of connections.
  bool adoptForwardedPeer(Request& req) {
    std::string fwd = req.headers.get(kForwardedPeerHeader);
    if (!req.headers.has(kForwardedPeerHeader)) return true;
    req.headers.remove(kForwardedPeerHeader);
    const std::string& secret = st_->opts.forwardSecret;
    if (secret.empty() || !loopbackAddress(peer_)) return true;
    auto space = fwd.find(' ');
    if (space == std::string::npos || space != secret.size() ||
        CRYPTO_memcmp(fwd.data(), secret.data(), secret.size()) != 0)
      return true;
    std::string client = fwd.substr(space + 1);
    std::string addr = addressOf(client);
    if (addr.empty()) return true;
    if (!st_->rekey(id_, addr)) return false;
    peer_ = addr;
    req.remoteAddr = client;
    return true;
  }

  // Worker: runs the handler and completes the response.
  void serve(Request& req) {
    auto& msg = parser_->get();
    bool expectContinue = util::equalFold(req.headers.get("Expect"), "100-continue");
    auto body = std::make_shared<ParserBody>(st_, id_, sock_, buf_, *parser_, expectContinue);
    req.body = body;
    bool keepAlive = msg.keep_alive();
    bool keep = false;
    {
      ConnWriter w(st_, id_, sock_, buf_, req.method == "HEAD", msg.version() == 10, keepAlive);
      try {
        st_->handler(w, req);
      } catch (const std::exception& e) {
        util::logf("http: panic serving %s: %s", remote_.c_str(), e.what());
        if (!w.headerWritten()) {
          w.header().set("Connection", "close");
          httpError(w, "Internal Server Error", 500);
        }
        w.forceClose();
      } catch (...) {
        util::logf("http: panic serving %s", remote_.c_str());
        w.forceClose();
      }
      if (w.hijacked()) {
        hijacked_ = true;
        req.body.reset();
        return end();
      }
      // Leave the connection reusable only when the request body is consumed
      // (a little is drained, briefly); otherwise close after this response.
      if (!body->done() && !body->failed()) {
        if (expectContinue && body->consumed() == 0) {
          w.forceClose();  // the client is still waiting for 100 Continue
        } else {
          body->limitUntil(std::chrono::steady_clock::now() + st_->opts.drainTimeout);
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
      keep = w.finish();
    }
    req.body.reset();
    if (!keep) return end();
    loop_.post([self = shared_from_this()] { self->readHead(); });
  }

  // Loop: an error answer to a request that cannot be served, then close. With
  // `linger`, what the client still sends is read and dropped for a short
  // while: closing with unread data would reset the connection, and the
  // reset can destroy the answer before the client reads it.
  void answerAndClose(int status, std::string_view text, bool linger) {
    phase_ = Phase::Closing;
    ++gen_;
    timer_.cancel();
    st_->setIdle(id_, false);
    auto out = std::make_shared<std::string>(simpleAnswer(status, text));
    asio::async_write(sock_, asio::buffer(*out),
                      [self = shared_from_this(), out, linger](const beast::error_code& ec, size_t) {
                        beast::error_code ig;
                        self->sock_.shutdown(tcp::socket::shutdown_send, ig);
                        if (ec || !linger) return self->end();
                        self->timer_.expires_after(kLingerTime);
                        self->timer_.async_wait([self](const beast::error_code& e) {
                          if (e) return;
                          beast::error_code ig2;
                          self->sock_.cancel(ig2);
                          self->end();
                        });
                        self->dropInput(0);
                      });
  }

  void dropInput(size_t dropped) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), dropped](const beast::error_code& ec) {
      if (ec || self->ended_.load()) return;
      char sink[16384];
      beast::error_code rec;
      size_t n = self->sock_.read_some(asio::buffer(sink), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->dropInput(dropped);
      if (rec || dropped + n >= kLingerBytes) {
        self->timer_.cancel();
        return self->end();
      }
      self->dropInput(dropped + n);
    });
  }

  // The connection is over (once, from whichever side holds it): the server
  // forgets the descriptor before it is closed, so a sweep or stop() never
  // shuts down a number the kernel has handed to a new connection.
  void end() {
    if (ended_.exchange(true)) return;
    {
      std::lock_guard lk(st_->mu);
      auto it = st_->conns.find(id_);
      if (it != st_->conns.end()) {
        it->second.fd = -1;
        if (it->second.idleSeq) st_->idle.erase(it->second.idleSeq);
        it->second.idleSeq = 0;
      }
    }
    if (!hijacked_) {
      beast::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      sock_.close(ec);
    }
    std::lock_guard lk(st_->mu);
    // A connection whose new owner keeps it counted is forgotten when that
    // owner lets go.
    if (auto it = st_->conns.find(id_); it != st_->conns.end() && it->second.kept) return;
    st_->eraseLocked(id_);
    st_->cv.notify_all();
  }

  std::shared_ptr<ServerState> st_;
  uint64_t id_;
  Loop& loop_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string remote_, peer_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Phase phase_ = Phase::Head;
  uint64_t gen_ = 0;
  bool hijacked_ = false;
  std::atomic<bool> ended_{false};
};

namespace {

// Answers a connection the server will not serve (over a cap) and closes it,
// without ever blocking the accepting loop on a slow peer.
void refuseConn(tcp::socket& sock) {
  beast::error_code ec;
  sock.non_blocking(true, ec);
  writeSimple(sock, 503, "503 Service Unavailable: too many connections");
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// The total of connections when none was set: what memory and the
// descriptor limit allow, never fewer than a few hundred. An idle connection
// costs a socket and well under 4 KiB here.
size_t defaultMaxConnections() {
  size_t byFiles = 1024;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) byFiles = static_cast<size_t>(rl.rlim_cur);
  // Sessions, logs and stores need descriptors of their own.
  size_t reserve = std::max<size_t>(256, byFiles / 8);
  size_t files = byFiles > reserve + 256 ? byFiles - reserve : 256;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  size_t byMemory = (pages > 0 && page > 0) ? static_cast<size_t>(pages) * static_cast<size_t>(page) / (64 * 1024) : 65536;
  return std::clamp<size_t>(std::min(files, byMemory), 256, 1u << 20);
}

class ServerImpl : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<ServerState> st) : st_(std::move(st)) {}
  ~ServerImpl() override { stop(); }

  std::string addr() const override { return st_->addr; }

  void run() {
    st_->home->post([st = st_] {
      acceptNext(st);
      sweepLater(st);
    });
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
      st_->cv.notify_all();
    }
    // The acceptor and timers belong to the home loop: closed there.
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    auto closeAll = [st = st_, closed] {
      beast::error_code ec;
      st->acceptor->close(ec);
      st->sweep->cancel();
      st->retry->cancel();
      closed->set_value();
    };
    if (st_->home->inLoop())
      closeAll();
    else {
      st_->home->post(closeAll);
      fut.wait_for(std::chrono::seconds(5));
    }
    std::unique_lock lk(st_->mu);
    for (auto& [id, c] : st_->conns)
      if (!c.hijacked && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    // Handlers that ignore their dead connection are left to finish on their
    // own (their work holds the shared state), bounded so stop returns.
    st_->cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (auto& [id, c] : st_->conns)
        if (!c.hijacked && !c.kept) return false;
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
  static void acceptNext(const std::shared_ptr<ServerState>& st) {
    Loop& target = st->pool->next();
    st->acceptor->async_accept(target.impl().ioc(), [st, &target](const beast::error_code& ec, tcp::socket sock) {
      if (ec) {
        std::unique_lock lk(st->mu);
        if (st->stopping || ec == asio::error::operation_aborted) {
          st->acceptDone = true;
          st->cv.notify_all();
          return;
        }
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
          // Out of descriptors: let connections end rather than spin.
          lk.unlock();
          st->retry->expires_after(std::chrono::milliseconds(20));
          st->retry->async_wait([st](const beast::error_code& e) {
            if (!e) acceptNext(st);
          });
          return;
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::interrupted) {
          lk.unlock();
          return acceptNext(st);
        }
        st->acceptError = ec.message();
        st->acceptDone = true;
        util::logf("http: accept loop ended by an error: %s", ec.message().c_str());
        st->cv.notify_all();
        return;
      }
      admit(st, target, std::move(sock));
      acceptNext(st);
    });
  }

  static void admit(const std::shared_ptr<ServerState>& st, Loop& loop, tcp::socket sock) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    std::string peer, remote;
    if (auto ep = sock.remote_endpoint(ec); !ec) {
      peer = peerKey(ep);
      remote = endpointText(ep);
    }
    if (st->opts.peerOf) {
      std::string real = st->opts.peerOf(remote);
      if (auto a = addressOf(real); !a.empty()) {
        remote = real;
        peer = a;
      }
    }
    uint64_t id = 0;
    {
      std::lock_guard lk(st->mu);
      size_t& mine = st->perPeer[peer];
      bool room = mine < st->opts.maxPerPeer;
      if (room && st->conns.size() - st->evicting >= st->opts.maxConnections) {
        // The table is full: the connection that has waited longest without
        // sending a request makes room. Over a cap with nothing to evict,
        // the peer hears so at once; waiting for a slot would let a few slow
        // clients stop every other client's accept.
        room = false;
        if (!st->idle.empty()) {
          auto victim = st->idle.begin();
          auto it = st->conns.find(victim->second);
          st->idle.erase(victim);
          if (it != st->conns.end()) {
            it->second.idleSeq = 0;
            it->second.evicted = true;
            ++st->evicting;
            if (it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
            room = true;
          }
        }
      }
      if (room) {
        id = st->nextId++;
        ++mine;
        auto& slot = st->conns[id] = ConnSlot{sock.native_handle(), false, std::nullopt, peer};
        // Waiting for its first request from the moment it is accepted.
        slot.idleSeq = st->nextIdleSeq++;
        st->idle[slot.idleSeq] = id;
      } else if (mine == 0) {
        st->perPeer.erase(peer);
      }
    }
    if (id == 0) return refuseConn(sock);
    std::make_shared<Conn>(st, id, loop, std::move(sock), std::move(remote), std::move(peer))->start();
  }

  // Shuts down connections whose body bytes did not arrive in time.
  static void sweepLater(const std::shared_ptr<ServerState>& st) {
    st->sweep->expires_after(std::chrono::milliseconds(250));
    st->sweep->async_wait([st](const beast::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lk(st->mu);
        if (st->stopping) return;
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, c] : st->conns) {
          if (c.deadline && *c.deadline <= now && c.fd >= 0 && !c.hijacked) {
            ::shutdown(c.fd, SHUT_RDWR);
            c.deadline.reset();
          }
        }
      }
      sweepLater(st);
    });
  }

  std::shared_ptr<ServerState> st_;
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
  if (st->opts.maxConnections == 0) st->opts.maxConnections = defaultMaxConnections();
  if (st->opts.maxPerPeer == 0) st->opts.maxPerPeer = 1;
  st->pool = opts.loops ? opts.loops : &LoopPool::shared();
  st->home = &st->pool->next();
  st->workers = &WorkerPool::shared();
  auto& ioc = st->home->impl().ioc();
  st->acceptor = std::make_unique<tcp::acceptor>(ioc);
  st->sweep = std::make_unique<asio::steady_timer>(ioc);
  st->retry = std::make_unique<asio::steady_timer>(ioc);
  auto ep = resolveListen(ioc, addr);
  if (!ep) return util::fail(ep.error());
  beast::error_code ec;
  st->acceptor->open(ep->protocol(), ec);
  if (!ec) st->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor->bind(*ep, ec);
  if (!ec) st->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::fail("listen tcp " + addr + ": " + ec.message());
  st->addr = endpointText(st->acceptor->local_endpoint(ec));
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
