// The WebSocket upgrade checks every server connection goes through (the
// connection itself then runs on a pool loop, loop_websocket.cpp) and the
// dialling client. A client connection runs its own I/O thread with its own
// io_context: that thread alone reads and writes the stream.
// Reads run continuously (so pings are answered and close frames seen) and
// land in a bounded inbox; writes come from an outbound queue one frame at a
// time; pings and closes travel through the same queue, so no two writes are
// ever in flight.
#include <fnmatch.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/hijack.hpp"
#include "net/ws_upgrade.hpp"
#include "net/websocket.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kInboxCapacity = 64;  // messages read ahead of the consumer

// Flattens repeated header lines and comma lists into one list in order, dropping empty parts: the
// lines "a, ,b" and "c" give a, b, c.
std::vector<std::string> headerList(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto& line : h.values(name))
    for (auto& part : util::split(line, ",")) {
      auto t = std::string(util::trimSpace(part));
      if (!t.empty()) out.push_back(t);
    }
  return out;
}

// Compares whole list elements, ignoring case. An element with parameters, such as
// "permessage-deflate; x", does not equal the bare token.
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& t : headerList(h, name))
    if (util::equalFold(t, token)) return true;
  return false;
}

enum class ItemKind { Text, Binary, Ping, Close };

// A one-shot result passed from the I/O thread to a blocked caller. It is held by shared_ptr on
// both sides, so a finish() that comes after the caller gave up still has a live object to write
// to.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  void finish(bool success) {
    std::lock_guard lk(mu);
    // The first result stands; later calls change nothing.
    if (done) return;
    done = true;
    ok = success;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    // A negative timeout waits without limit. When the time runs out `done` is still false, so the
    // caller gets false just as for a failure.
    if (timeout.count() < 0)
      cv.wait(lk, [&] { return done; });
    else
      cv.wait_for(lk, timeout, [&] { return done; });
    return done && ok;
  }
};

// One entry of the outbound queue. `code` matters for Close alone, and `waiter` is set by
// sendWait(); a ping's waiter sits in pongWaiters_ instead, because it waits for the pong and not
// for the write.
struct Item {
  ItemKind kind;
  std::string data;  // payload; for Close the reason
  int code = 0;
  std::shared_ptr<Waiter> waiter;
};

// One mutex, mu_, guards the queues and state flags shared between callers and the I/O thread; the
// stream's reads and writes stay on that thread. Callers change the queues and post work to ioc_.
// The posted handlers hold a bare `this`, so the destructor has to end the thread before the
// members go away.
class WsConnImpl : public WsConn {
 public:
  WsConnImpl() : ws_(ioc_) {}

  ~WsConnImpl() override {
    abort();
    if (thread_.joinable()) {
      // A thread cannot join itself, hence the separate case for destruction on the I/O thread.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

  bws::stream<tcp::socket>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }

  // Must run before start(): the I/O thread later reads readLimit_ without the lock.
  void configure(size_t readLimit, size_t maxQueued, std::string subprotocol, bool compressed) {
    // Beast mishandles a compressed message that ends close to its own limit
    // (the inflater misses the end of the message, and the next message of
    // the connection fails to inflate). So Beast gets a wide margin and the
    // exact limit is enforced here on each complete message.
    readLimit_ = readLimit;
    // With a limit of 32768 Beast accepts up to 98304 bytes, so a message of 40000 arrives whole
    // and is then refused by doRead().
    if (readLimit) ws_.read_message_max(readLimit + 65536);
    maxQueued_ = maxQueued;
    subprotocol_ = std::move(subprotocol);
    compressed_ = compressed;
    // Beast calls this from within a read, so on the I/O thread.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) onPong(std::string(payload));
      if (kind == bws::frame_type::close) refuseInvalidCloseCode();
    });
  }

  // This end dialled the connection (its frames are masked).
  void markClient() { client_ = true; }

  // Starts the I/O thread; the handshake is complete.
  void start() {
    asio::post(ioc_, [this] { doRead(); });
    // The work guard keeps run() from returning while reading is paused and nothing is being
    // written; without it a later post would find no thread to run it.
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread(util::guarded("websocket io", [this] { ioc_.run(); }));
  }

  bool sendText(std::string data) override { return enqueue(ItemKind::Text, std::move(data), nullptr); }
  bool sendBinary(std::string data) override { return enqueue(ItemKind::Binary, std::move(data), nullptr); }
  // On timeout the item stays queued and keeps its own reference to the waiter, so the write can
  // still complete later.
  bool sendWait(WsMessage msg, std::chrono::milliseconds timeout) override {
    auto w = std::make_shared<Waiter>();
    if (!enqueue(msg.binary ? ItemKind::Binary : ItemKind::Text, std::move(msg.data), w)) return false;
    return w->wait(timeout);
  }

  std::optional<WsMessage> read(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    // A closed connection also counts as ready, but the inbox is looked at first: messages
    // received before the end are still handed out, and nullopt comes once it is empty.
    auto ready = [&] { return !inbox_.empty() || closed_; };
    if (timeout.count() < 0)
      inCv_.wait(lk, ready);
    else
      inCv_.wait_for(lk, timeout, ready);
    if (inbox_.empty()) return std::nullopt;
    WsMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    // Taking one message from a full inbox (64 down to 63) restarts reading. Clearing the flag
    // under the lock means that one doRead() is posted per pause, which keeps a single read in
    // flight.
    if (readPaused_ && !closed_) {
      readPaused_ = false;
      asio::post(ioc_, [this] { doRead(); });
    }
    return m;
  }

  bool ping(std::chrono::milliseconds timeout) override {
    auto w = std::make_shared<Waiter>();
    std::string payload;
    {
      // The waiter is registered before the ping can be written, so even an immediate pong finds
      // it. The payload is a running number ("1", "2", ...) that ties each pong to its own ping.
      std::lock_guard lk(mu_);
      if (closed_ || closing_) return false;
      payload = std::to_string(++pingSeq_);
      pongWaiters_.emplace_back(payload, w);
      // A ping goes before queued data so a long queue does not delay it.
      outbox_.push_front(Item{ItemKind::Ping, payload, 0, nullptr});
    }
    kick();
    bool ok = w->wait(timeout);
    if (!ok) {
      std::lock_guard lk(mu_);
      // After a timeout nobody else would remove the entry until the connection ends. It is found
      // by waiter identity; if the connection closed meanwhile the list is already empty and this
      // does nothing.
      std::erase_if(pongWaiters_, [&](auto& p) { return p.second == w; });
    }
    return ok;
  }

  void close(int code, std::string reason) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      // The frame goes behind the data already queued, and closing_ refuses new messages from here
      // on. A second caller queues no second frame but waits for the same end.
      if (!closing_) {
        closing_ = true;
        outbox_.push_back(Item{ItemKind::Close, std::move(reason), code, nullptr});
      }
    }
    kick();
    std::unique_lock lk(mu_);
    // The three seconds cover writing the queued data as well as the peer's answer; after that the
    // connection is dropped. closed_ is set by markClosed(), which signals inCv_.
    if (!inCv_.wait_for(lk, std::chrono::seconds(3), [&] { return closed_; })) {
      lk.unlock();
      abort();
    }
  }

  void abort() override {
    bool wasClosed;
    {
      // Under the lock: the I/O thread marks the connection closed (under the
      // same lock) before it closes the descriptor, so this never shuts down
      // a number that already belongs to something else.
      std::lock_guard lk(mu_);
      wasClosed = closed_;
      // Shut the socket from outside the I/O thread: the pending operations
      // complete with errors and tear the connection down there.
      if (!wasClosed) ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    }
    // Wakes blocked readers and senders at once, without waiting for the I/O thread to notice the
    // shut socket.
    if (!wasClosed) markClosed("aborted", 0);
    std::lock_guard lk(mu_);
    // work_ is empty when the thread was never started or teardown() has already run; then there
    // is nothing left to stop. Otherwise the descriptor is closed on the I/O thread, which owns
    // the stream, and run() is made to return so that the destructor's join ends.
    if (work_) {
      work_.reset();
      asio::post(ioc_, [this] {
        beast::error_code ec;
        ws_.next_layer().close(ec);
        ioc_.stop();
      });
    }
  }

  bool closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int closeCode() const override {
    std::lock_guard lk(mu_);
    return peerCode_;
  }
  std::string closeReason() const override {
    std::lock_guard lk(mu_);
    return endReason_;
  }
  std::string subprotocol() const override { return subprotocol_; }
  bool compressed() const override { return compressed_; }
  size_t queuedBytes() const override {
    std::lock_guard lk(mu_);
    return queued_;
  }

 private:
  // Common path of all data messages. Pings and closes enter the outbox directly and so are not
  // counted in queued_.
  bool enqueue(ItemKind kind, std::string data, std::shared_ptr<Waiter> w) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || closing_) return false;
      // Tested before the new size is added, so one message may overshoot: with a maximum of 100
      // and 100 bytes waiting, a 50-byte message is accepted (150) and the next one is refused.
      if (queued_ > maxQueued_) return false;
      queued_ += data.size();
      outbox_.push_back(Item{kind, std::move(data), 0, std::move(w)});
    }
    kick();
    return true;
  }

  // Hops to the I/O thread because writing_ belongs to it. If a write is under way nothing is
  // needed here: its completion calls doWrite() again and finds the new item.
  void kick() {
    asio::post(ioc_, [this] {
      if (!writing_) doWrite();
    });
  }

  // I/O thread only.
  void doWrite() {
    Item item;
    {
      std::lock_guard lk(mu_);
      // An empty outbox ends the chain of writes; the next kick() starts it again.
      if (outbox_.empty() || closed_) return;
      item = std::move(outbox_.front());
      outbox_.pop_front();
    }
    writing_ = true;
    // Beast does not copy the payload, so the item has to outlive the asynchronous write; the
    // completion handler's copy of this pointer keeps it alive.
    auto cur = std::make_shared<Item>(std::move(item));
    auto done = [this, cur](beast::error_code ec, size_t = 0) {
      writing_ = false;
      if (cur->kind == ItemKind::Text || cur->kind == ItemKind::Binary) {
        std::lock_guard lk(mu_);
        // The bytes count as queued until they are written. markClosed() may have set queued_ to 0
        // in the meantime, and without the min the unsigned subtraction would wrap around.
        queued_ -= std::min(queued_, cur->data.size());
      }
      // This item has left the outbox, so markClosed() can no longer reach its waiter; it must be
      // finished here on success and failure alike.
      if (cur->waiter) cur->waiter->finish(!ec);
      if (ec) {
        teardown(ec.message());
        return;
      }
      if (cur->kind == ItemKind::Close) {
        // With no read pending (inbox full, or a message over the limit) nothing would notice the
        // peer's answer, so the connection ends now. No further item is written after a close
        // frame.
        if (!reading_) teardown(tooBig_ ? "message too big" : "closed");
        return;  // otherwise the pending read sees the end
      }
      doWrite();
    };
    switch (cur->kind) {
      case ItemKind::Text:
      case ItemKind::Binary:
        // Sets the type of the next message, so it has to come before the write.
        ws_.binary(cur->kind == ItemKind::Binary);
        ws_.async_write(asio::buffer(cur->data), done);
        break;
      case ItemKind::Ping:
        ws_.async_ping(bws::ping_data(cur->data.c_str()), [done](beast::error_code ec) { done(ec); });
        break;
      case ItemKind::Close: {
        bws::close_reason cr(static_cast<uint16_t>(cur->code));
        // A control frame carries at most 125 bytes and the code takes two of them, which leaves
        // 123 for the reason.
        cr.reason = cur->data.substr(0, 123);
        ws_.async_close(cr, [done](beast::error_code ec) { done(ec); });
        break;
      }
    }
  }

  // I/O thread only. Each completed read starts the next one, until an error, an oversized message
  // or a full inbox breaks the chain.
  void doRead() {
    // One read is in flight at a time, so one buffer serves them all and
    // keeps its capacity instead of growing again for every message.
    beast::flat_buffer* buf = &readBuf_;
    buf->clear();
    if (buf->capacity() > (1u << 20)) buf->shrink_to_fit();  // after one very large message
    reading_ = true;
    ws_.async_read(*buf, [this, buf](beast::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        teardown(ec == bws::error::closed ? "closed" : ec.message());
        return;
      }
      // A message of exactly the limit passes; one byte more is dropped and ends the connection.
      // The close frame goes ahead of queued data, and since no new read starts, the write's
      // completion tears the connection down.
      if (readLimit_ && buf->size() > readLimit_) {
        tooBig_ = true;
        {
          std::lock_guard lk(mu_);
          closing_ = true;
          outbox_.push_front(Item{ItemKind::Close, "message too big", kWsMessageTooBig, nullptr});
        }
        // If a write is in progress, its completion picks the close frame from the front of the
        // queue.
        if (!writing_) doWrite();
        return;
      }
      WsMessage m;
      m.binary = ws_.got_binary();
      m.data = beast::buffers_to_string(buf->data());
      bool pause;
      {
        std::lock_guard lk(mu_);
        inbox_.push_back(std::move(m));
        pause = inbox_.size() >= kInboxCapacity;
        // Set under the same lock as the push. Otherwise a consumer could empty the inbox before
        // the flag is up, see no pause, and then wait for a read that nobody starts. While paused,
        // unread data stays with the socket, which slows the peer.
        if (pause) readPaused_ = true;
      }
      inCv_.notify_all();
      if (!pause) doRead();
    });
  }

  // I/O thread, a close frame just read. Beast refuses the reserved codes
  // below 5000 itself (1002) but would echo 5000 and above, which no peer may
  // send: those get 1002 here and the connection ends.
  void refuseInvalidCloseCode() {
    const int code = ws_.reason().code;
    // Codes up to 4999 are left to Beast's own handling.
    if (code < 5000) return;
    // Recorded first, because the first reason stands: the teardown() that follows from the shut
    // socket cannot replace it. It also stops doWrite() from starting another frame.
    markClosed("protocol error: invalid close code " + std::to_string(code), code);
    beast::error_code ec;
    // A frame of our own only when no write is under way, so it cannot land
    // inside another frame; a client's frames carry a (zero) mask.
    if (!writing_) {
      static const unsigned char kServer[] = {0x88, 0x02, 0x03, 0xEA};
      static const unsigned char kClient[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xEA};
      if (client_)
        asio::write(ws_.next_layer(), asio::buffer(kClient), ec);
      else
        asio::write(ws_.next_layer(), asio::buffer(kServer), ec);
    }
    // Beast's echo of the bad code then fails on the shut socket.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  // A pong that matches no outstanding ping is ignored. Matches are removed under the lock but
  // finished after it is released, so a woken ping() does not run into a held mu_ and no waiter's
  // lock is taken inside it.
  void onPong(const std::string& payload) {
    std::vector<std::shared_ptr<Waiter>> hit;
    {
      std::lock_guard lk(mu_);
      for (auto it = pongWaiters_.begin(); it != pongWaiters_.end();) {
        if (it->first == payload) {
          hit.push_back(it->second);
          it = pongWaiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : hit) w->finish(true);
  }

  // The one place where closed_ becomes true. The first caller sets the reason and peer code;
  // later calls return early. Unsent items and open pings are failed, so their callers wake now
  // instead of at their timeouts. The inbox is left alone for read() to drain.
  void markClosed(const std::string& why, int peerCode) {
    // Moved out under the lock and finished after it, as in onPong().
    std::deque<Item> dropped;
    std::vector<std::pair<std::string, std::shared_ptr<Waiter>>> pongs;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      endReason_ = why;
      peerCode_ = peerCode;
      dropped.swap(outbox_);
      pongs.swap(pongWaiters_);
      queued_ = 0;
    }
    inCv_.notify_all();
    for (auto& i : dropped)
      if (i.waiter) i.waiter->finish(false);
    for (auto& p : pongs) p.second->finish(false);
  }

  // I/O thread: the connection is over.
  void teardown(const std::string& why) {
    // Comes before the descriptor is closed, as abort() relies on that order. The code is 0 when
    // the peer sent no close frame. After an abort() this call changes nothing, and the reason
    // stays "aborted".
    markClosed(why, ws_.reason().code);
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    std::lock_guard lk(mu_);
    // Lets run() return once the remaining handlers are done. The lock is needed because abort()
    // tests and resets work_ from other threads.
    work_.reset();
  }

  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  bws::stream<tcp::socket> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  bool client_ = false;

  mutable std::mutex mu_;
  std::condition_variable inCv_;
  std::deque<WsMessage> inbox_;
  std::deque<Item> outbox_;
  std::vector<std::pair<std::string, std::shared_ptr<Waiter>>> pongWaiters_;
  // Payload bytes of text and binary messages waiting or being written.
  size_t queued_ = 0;
  size_t maxQueued_ = 16u << 20;
  uint64_t pingSeq_ = 0;
  bool closed_ = false;
  // A close frame is queued and sends are refused, yet reading and writing go on; closed_ means
  // that the connection is over.
  bool closing_ = false;
  bool readPaused_ = false;
  int peerCode_ = 0;
  std::string endReason_;
  std::string subprotocol_;
  bool compressed_ = false;
  bool writing_ = false;  // I/O thread only
  bool reading_ = false;  // I/O thread only
  beast::flat_buffer readBuf_;  // I/O thread only
  bool tooBig_ = false;   // I/O thread only
  // 0 turns off the exact check in doRead().
  size_t readLimit_ = 0;
};

// `host` keeps the port when one is written, since it is compared with a Host header. `ok` with an
// empty host is possible, as for "null".
struct OriginParts {
  std::string scheme, host;
  bool ok = false;
};

OriginParts parseOrigin(std::string_view origin) {
  OriginParts p;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) {
    // Not an absolute URL (for example "null"): no host.
    p.ok = origin.find_first_of(" \t\r\n") == std::string_view::npos;
    return p;
  }
  p.scheme = util::toLower(origin.substr(0, sep));
  auto rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  p.host = std::string(rest.substr(0, end));
  auto at = p.host.rfind('@');
  if (at != std::string::npos) p.host = p.host.substr(at + 1);
  p.ok = true;
  return p;
}

bool globMatch(const std::string& pattern, const std::string& target) {
  return fnmatch(util::toLower(pattern).c_str(), util::toLower(target).c_str(), FNM_PATHNAME) == 0;
}

// Serialises the request header again so Beast can run the handshake from
// the bytes (followed by anything the client already sent after it).
std::string rawRequestHeader(const Request& r) {
  std::string s = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (auto& [k, v] : r.headers.all()) s += k + ": " + v + "\r\n";
  s += "\r\n";
  return s;
}

}  // namespace

// Both headers are searched as lists, because browsers may send "Connection: keep-alive, Upgrade".
bool isWebSocketUpgrade(const Request& r) {
  return r.method == "GET" && headerHasToken(r.headers, "Connection", "upgrade") &&
         headerHasToken(r.headers, "Upgrade", "websocket");
}

bool wsOriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  // A request without an Origin passes without a look at the patterns.
  if (origin.empty()) return true;
  auto u = parseOrigin(origin);
  if (!u.ok) return false;
  if (!u.host.empty() && util::equalFold(u.host, host)) return true;
  for (auto& pat : patterns) {
    // The port is part of the target too: "*.lan" does not match "a.lan:8080", while "*.lan:*"
    // does.
    std::string target = pat.find("://") != std::string::npos ? u.scheme + "://" + u.host : u.host;
    if (globMatch(pat, target)) return true;
  }
  return false;
}

// Validates the request, takes the connection from the server and fills `up` for the caller to run
// the handshake. Each refusal is answered through `w` and returns false, so the caller must not
// reply again. All checks on the request come before the takeover, while an ordinary HTTP answer
// can still be sent.
bool detail::takeUpgrade(ResponseWriter& w, Request& r, const WsAcceptOptions& opts, detail::WsUpgrade& up,
                         bool keepCounted) {
  if (!headerHasToken(r.headers, "Connection", "upgrade")) {
    // A 426 answer has to name the protocol to upgrade to, hence the two headers.
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    httpError(w, util::sprintf("WebSocket protocol violation: Connection header %s does not contain Upgrade",
                               util::goQuote(r.headers.get("Connection")).c_str()),
              426);
    return false;
  }
  if (!headerHasToken(r.headers, "Upgrade", "websocket")) {
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    httpError(w, util::sprintf("WebSocket protocol violation: Upgrade header %s does not contain websocket",
                               util::goQuote(r.headers.get("Upgrade")).c_str()),
              426);
    return false;
  }
  if (r.method != "GET") {
    httpError(w, util::sprintf("WebSocket protocol violation: handshake request method is not GET but %s",
                               util::goQuote(r.method).c_str()),
              405);
    return false;
  }
  if (r.headers.get("Sec-WebSocket-Version") != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    httpError(w, util::sprintf("unsupported WebSocket protocol version (only 13 is supported): %s",
                               util::goQuote(r.headers.get("Sec-WebSocket-Version")).c_str()),
              400);
    return false;
  }
  if (r.headers.get("Sec-WebSocket-Key").empty()) {
    httpError(w, "WebSocket protocol violation: missing Sec-WebSocket-Key", 400);
    return false;
  }
  if (!opts.insecureSkipVerify) {
    std::string origin = r.headers.get("Origin");
    if (!wsOriginAllowed(origin, r.host, opts.originPatterns)) {
      // Parsed again just to choose the wording of the refusal.
      auto u = parseOrigin(origin);
      if (u.host.empty())
        httpError(w, util::sprintf("request Origin %s is not a valid URL with a host", util::goQuote(origin).c_str()), 403);
      else
        httpError(w,
                  util::sprintf("request Origin %s is not authorized for Host %s", util::goQuote(origin).c_str(),
                                util::goQuote(r.host).c_str()),
                  403);
      return false;
    }
  }
  std::string chosen;
  auto offered = headerList(r.headers, "Sec-WebSocket-Protocol");
  // The server's order decides: with "b", "a" configured and "a, b" offered, "b" is chosen. Names
  // must match exactly, including case. With no match `chosen` stays empty and the upgrade goes
  // on.
  for (auto& sp : opts.subprotocols) {
    if (std::find(offered.begin(), offered.end(), sp) != offered.end()) {
      chosen = sp;
      break;
    }
  }

  auto* hh = static_cast<detail::HijackHandle*>(w.hijackHandle());
  if (!hh) {
    httpError(w, "websocket: response does not implement http.Hijacker", 500);
    return false;
  }
  // Receives what the client sent beyond the request header; losing it would lose the client's
  // first frames.
  std::string leftover;
  if (hh->tls()) {
    up.tls = hh->takeTls(leftover, up.tlsLoop);
    if (!up.tls) {
      httpError(w, "websocket: failed to hijack connection", 500);
      return false;
    }
  } else {
    int fd = hh->take(leftover);
    if (fd < 0) {
      httpError(w, "websocket: failed to hijack connection", 500);
      return false;
    }
    // The bare descriptor does not tell its address family, so the socket is asked. The zeroed
    // struct makes a failed call come out as not IPv6.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    up.fd = fd;
    up.ipv6 = ss.ss_family == AF_INET6;
  }
  if (keepCounted) up.releaseSlot = hh->keepCounted();
  // The header goes first and the early bytes follow, in the order in which the client sent them.
  up.raw = rawRequestHeader(r) + leftover;
  up.subprotocol = chosen;
  up.deflate = opts.compression && headerHasToken(r.headers, "Sec-WebSocket-Extensions", "permessage-deflate");
  if (!up.deflate && opts.compression) {
    // The extension offer may carry parameters ("permessage-deflate; ...").
    for (auto& e : headerList(r.headers, "Sec-WebSocket-Extensions"))
      if (util::equalFold(util::trimSpace(e.substr(0, e.find(';'))), "permessage-deflate")) up.deflate = true;
  }
  up.readLimit = opts.readLimit ? opts.readLimit : kWsDefaultReadLimit;
  up.maxQueuedBytes = opts.maxQueuedBytes;
  up.compression = opts.compression;
  return true;
}

// Resolves, connects and shakes hands on the calling thread by running the connection's own
// io_context, and hands that context to the I/O thread only after success. A failure at any step
// returns an error and drops the connection object.
util::Result<std::shared_ptr<WsConn>> wsDial(const std::string& url, const WsDialOptions& opts) {
  std::string_view u(url);
  if (!u.starts_with("ws://")) return util::fail("websocket: unsupported URL scheme (only ws:// is supported)");
  u.remove_prefix(5);
  auto slash = u.find_first_of("/?");
  std::string hostport(u.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  // "host?x=1" has no path, so its target becomes "/?x=1".
  if (target[0] == '?') target = "/" + target;
  std::string host = hostport, port = "80";
  auto colon = hostport.rfind(':');
  // A colon with "]" after it belongs to an IPv6 address and not to a port: "[::1]" keeps port 80,
  // while "[::1]:9000" splits into "[::1]" and "9000". The brackets are then removed for the
  // resolver but stay in the Host header.
  if (colon != std::string::npos && hostport.find(']', colon) == std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return util::fail("websocket: missing host in URL");

  auto conn = std::make_shared<WsConnImpl>();
  conn->markClient();
  auto& ioc = conn->ioc();
  beast::error_code result = asio::error::timed_out;
  bool finished = false;
  bws::response_type res;
  // Declared after `conn`, so it is destroyed before the io_context it uses.
  tcp::resolver resolver(ioc);
  bws::permessage_deflate pmd;
  pmd.client_enable = opts.compression;
  pmd.server_enable = false;
  conn->ws().set_option(pmd);
  Headers extra = opts.headers;
  std::string protos = util::join(opts.subprotocols, ", ");
  // The stream stores this function, so the headers are captured by value. The caller's headers
  // are set last and replace earlier ones of the same name.
  conn->ws().set_option(bws::stream_base::decorator([extra, protos](bws::request_type& req) {
    req.erase(bhttp::field::user_agent);
    if (!protos.empty()) req.set(bhttp::field::sec_websocket_protocol, protos);
    for (auto& [k, v] : extra.all()) req.set(k, v);
  }));
  std::string hostHeader = hostport;
  // The callbacks refer to this function's locals. They run inside the run_for() calls below, on
  // this thread, and `finished` is set at the end of each path.
  resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
    if (ec) {
      result = ec;
      finished = true;
      return;
    }
    asio::async_connect(conn->ws().next_layer(), eps, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) {
        result = ec;
        finished = true;
        return;
      }
      // A failure to set no_delay is ignored; the connection works without it.
      beast::error_code nd;
      conn->ws().next_layer().set_option(tcp::no_delay(true), nd);
      conn->ws().async_handshake(res, hostHeader, target, [&](beast::error_code ec) {
        result = ec;
        finished = true;
      });
    });
  });
  // One time limit covers all three steps. It returns early once the chain has ended and no work
  // is left.
  ioc.run_for(opts.timeout);
  if (!finished) {
    beast::error_code ec;
    // Closing the socket makes its pending operation complete with an error; the short second run
    // gives that callback time to run while the locals still exist.
    conn->ws().next_layer().close(ec);
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
    return util::fail("websocket: dial " + hostport + ": timeout");
  }
  // Running out of work leaves the context stopped, and the I/O thread's run() would return at
  // once without this.
  ioc.restart();
  if (result) {
    // The server answered but refused the upgrade, so its HTTP status says more than the error
    // text: "websocket: status 403".
    if (result == bws::error::upgrade_declined) return util::fail(util::sprintf("websocket: status %d", res.result_int()));
    return util::fail("websocket: dial " + hostport + ": " + result.message());
  }
  std::string chosen(res[bhttp::field::sec_websocket_protocol]);
  // No subprotocol in the answer is accepted, even when some were offered; a choice outside the
  // offer is an error.
  if (!chosen.empty() && std::find(opts.subprotocols.begin(), opts.subprotocols.end(), chosen) == opts.subprotocols.end())
    return util::fail("websocket: server selected a subprotocol that was not offered: " + chosen);
  bool deflate = false;
  // Parameters after ";" are cut off before the comparison.
  for (auto& e : util::split(std::string(res[bhttp::field::sec_websocket_extensions]), ","))
    if (util::equalFold(util::trimSpace(e.substr(0, e.find(';'))), "permessage-deflate")) deflate = true;
  // Before start(), because from then on the I/O thread uses these settings.
  conn->configure(opts.readLimit, opts.maxQueuedBytes, chosen, deflate);
  conn->start();
  return std::shared_ptr<WsConn>(conn);
}

}  // namespace net
