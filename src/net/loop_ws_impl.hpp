#pragma once
// Internal to src/net: the WebSocket run by a pool loop (loop_websocket.hpp),
// one template for a plain socket and a TLS stream. Every asynchronous
// operation holds the connection; only the loop's thread reads and writes
// the stream, and the queue of outbound frames is the one thing other
// threads touch (under the lock).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/asio_internals.hpp"
#include "net/loop_impl.hpp"
#include "net/loop_socket.hpp"
#include "net/loop_websocket.hpp"
#include "net/ws_upgrade.hpp"
#include "util/log.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// An accepted plain socket under the WebSocket whose writes are tried at
// once: when the socket takes the bytes, the write is complete right there,
// inside the call that started it. Through the loop's reactor the same
// write's completion would be queued behind the loop's next look at its
// descriptors, one more system call and one more trip round the loop for
// every frame. A socket that is full (or a write it took in part) sends the
// writes through the reactor, which waits for room, until one of them
// completes there. Reads go to the socket as they are.
class EagerWriteSocket {
 public:
  using executor_type = LoopSocket::executor_type;
  using next_layer_type = LoopSocket;
  using lowest_layer_type = LoopSocket::lowest_layer_type;

  explicit EagerWriteSocket(LoopSocket s) : sock_(std::move(s)) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  LoopSocket& next_layer() { return sock_; }
  const LoopSocket& next_layer() const { return sock_; }

  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return sock_.read_some(b);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    if (keeping_) return writeOrKeep(b, ec);
    return sock_.write_some(b, ec);
  }

  // A small frame written on the loop while nothing else is being written
  // goes through Beast's synchronous write, which builds the same frame
  // without the machinery of an asynchronous operation. Its writes never
  // wait: while keeping, what the socket does not take at once is kept, in
  // order, and counts as written; sendKept() then sends it through the
  // reactor, and writes started meanwhile wait for it.
  bool idle() const { return tryAtOnce_ && !flushing_; }
  void keep(bool on) { keeping_ = on; }
  size_t kept() const { return kept_.size(); }
  template <class Handler>
  void sendKept(Handler h) {
    flushing_ = true;
    tryAtOnce_ = false;
    asio::async_write(sock_, asio::buffer(kept_), [this, h = std::move(h)](beast::error_code ec, size_t n) mutable {
      if (kept_.capacity() > (64u << 10)) std::string().swap(kept_);
      else kept_.clear();
      flushing_ = false;
      tryAtOnce_ = true;
      std::vector<std::move_only_function<void()>> waiting;
      waiting.swap(waiting_);
      for (auto& w : waiting) w();
      std::move(h)(ec, n);
    });
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return sock_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tryAtOnce_) {
            beast::error_code ec;
            long n = sendNow(b, ec);
            if (n >= 0 || ec) {
              std::move(handler)(ec, size_t(std::max(0L, n)));
              return;
            }
            tryAtOnce_ = false;  // full: the reactor waits for room
          }
          sock_.async_write_some(b, ReactorDone<std::decay_t<decltype(handler)>>{this, std::move(handler)});
        },
        token, b);
  }

  // Beast writes every frame (its header, then the payload) with
  // asio::async_write. Asio's composed write walks Beast's joined view of
  // the pieces several times per frame (its size, a prepared copy, what a
  // write consumed) around this socket's write_some; here the pieces are
  // gathered once into one sendmsg. Only a frame the socket does not take
  // whole goes on through Asio's write, from where the socket stopped.
  // `handler` is called as Asio's write calls it: inside this call when the
  // socket took everything.
  template <class Buffers, class Handler>
  void writeAll(const Buffers& b, Handler& handler) {
    if (flushing_) {
      // Kept bytes of a frame are still on their way: this write (Beast's
      // own, a pong or a close) goes after them, not between.
      waiting_.emplace_back([this, b, h = std::move(handler)]() mutable { writeAll(b, h); });
      return;
    }
    asio::detail::transfer_all_t all;
    if (!tryAtOnce_) {
      asio::detail::start_write_op(*this, b, asio::buffer_sequence_begin(b), all, handler);
      return;
    }
    beast::error_code ec;
    size_t total = 0;
    bool whole = false;
    const long n = sendNow(b, ec, &total, &whole);
    if (ec || (whole && n >= 0 && size_t(n) == total)) {
      std::move(handler)(ec, ec ? size_t(0) : total);
      return;
    }
    tryAtOnce_ = false;  // full, or taken in part: the reactor waits for room
    const size_t sent = n > 0 ? size_t(n) : 0;
    beast::buffers_suffix<Buffers> rest(b);
    rest.consume(sent);
    ReactorDone<Handler> done{this, std::move(handler), sent};
    asio::detail::start_write_op(*this, rest, asio::buffer_sequence_begin(rest), all, done);
  }

  // A write the reactor completed hands on what it was given (with what an
  // earlier write of the same frame took), and the next write is tried at
  // once again.
  template <class Handler>
  struct ReactorDone {
    EagerWriteSocket* s;
    Handler h;
    size_t before = 0;
    void operator()(beast::error_code ec, size_t n) {
      s->tryAtOnce_ = true;
      std::move(h)(ec, before + n);
    }
  };

 private:
  // One sendmsg of the buffers without waiting: the bytes taken, or -1
  // with `ec` clear when the socket has no room, or -1 and the failure.
  // `total` gets the bytes offered, `whole` whether they were all of `b`
  // (at most kMaxPieces pieces are gathered).
  template <class Buffers>
  long sendNow(const Buffers& b, beast::error_code& ec, size_t* offered = nullptr, bool* whole = nullptr) {
    constexpr size_t kMaxPieces = 64;
    iovec iov[kMaxPieces];
    size_t pieces = 0, total = 0;
    auto it = asio::buffer_sequence_begin(b);
    const auto end = asio::buffer_sequence_end(b);
    for (; it != end; ++it) {
      asio::const_buffer cb(*it);
      if (cb.size() == 0) continue;
      if (pieces == kMaxPieces) break;
      iov[pieces++] = iovec{const_cast<void*>(cb.data()), cb.size()};
      total += cb.size();
    }
    if (offered) *offered = total;
    if (whole) *whole = it == end;
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pieces;
    for (;;) {
      const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        // A part taken: the rest waits for room.
        if (size_t(n) < total) tryAtOnce_ = false;
        return long(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
      return -1;
    }
  }

  // A synchronous write while keeping: sent at once as far as the socket
  // takes it, the rest appended to the kept bytes (behind any kept before).
  template <class Buffers>
  size_t writeOrKeep(const Buffers& b, beast::error_code& ec) {
    const size_t size = asio::buffer_size(b);
    size_t sent = 0;
    if (kept_.empty()) {
      size_t total = 0;
      bool whole = false;
      const long n = sendNow(b, ec, &total, &whole);
      if (ec) return 0;
      sent = n > 0 ? size_t(n) : 0;
      tryAtOnce_ = true;  // the kept bytes, if any, say what comes next
      if (sent == size) return size;
    }
    beast::buffers_suffix<Buffers> rest(b);
    rest.consume(sent);
    const size_t at = kept_.size();
    kept_.resize(at + (size - sent));
    asio::buffer_copy(asio::buffer(kept_.data() + at, size - sent), rest);
    return size;
  }

  LoopSocket sock_;
  bool tryAtOnce_ = true;
  bool keeping_ = false;   // synchronous writes keep what the socket does not take
  bool flushing_ = false;  // the kept bytes are being sent
  std::string kept_;
  std::vector<std::move_only_function<void()>> waiting_;  // writes started while flushing
};

// Asio's async_write starts its composed write through this name, found by
// the stream's type: the eager socket's own (writeAll).
template <class Buffers, class Iterator, class Handler>
void start_write_op(EagerWriteSocket& s, const Buffers& b, const Iterator&, asio::detail::transfer_all_t&,
                    Handler& handler) {
  s.writeAll(b, handler);
}

// Beast closes a WebSocket's socket through these (found by the stream's
// type): the socket's own.
inline void teardown(beast::role_type role, EagerWriteSocket& s, beast::error_code& ec) {
  bws::teardown(role, s.next_layer().socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, EagerWriteSocket& s, Handler&& h) {
  bws::async_teardown(role, s.next_layer().socket(), std::forward<Handler>(h));
}

}  // namespace net::detail

// The reactor's completion of an eager socket's write runs as the handler
// it wraps would (its executor, allocator and cancellation).
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, net::detail::EagerWriteSocket::ReactorDone<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const net::detail::EagerWriteSocket::ReactorDone<Handler>& d) noexcept {
    return Associator<Handler, Default>::get(d.h);
  }
  static auto get(const net::detail::EagerWriteSocket::ReactorDone<Handler>& d, const Default& c) noexcept {
    return Associator<Handler, Default>::get(d.h, c);
  }
};

namespace net::detail {

// Whether the stream is a plain socket (no TLS record layer above it).
template <class Next>
inline constexpr bool kPlainSocket =
    std::is_same_v<Next, tcp::socket> || std::is_same_v<Next, LoopSocket> || std::is_same_v<Next, EagerWriteSocket>;

enum class WsKind { Text, Binary, Ping, Close };

struct WsFrame {
  WsKind kind;
  std::string data;  // payload; for Close the reason
  int code = 0;
  // Told whether the frame reached the socket (a dialling client's
  // sendWait); called once, on the loop or where the connection closed.
  std::function<void(bool)> written;
  // Counted in the queued bytes: every frame but one written at once,
  // until its write turns out not to complete inside the call.
  bool counted = true;
  // A binary payload shared with others, in place of `data`.
  std::shared_ptr<const std::string> shared = nullptr;

  const std::string& payload() const { return shared ? *shared : data; }
};

// Frames up to this size written on the loop with nothing ahead of them go
// through Beast's synchronous write (LoopWsImpl::writeNow).
inline constexpr size_t kWriteNowBytes = 16 * 1024;

template <class Next>
class LoopWsImpl : public LoopWs, public std::enable_shared_from_this<LoopWsImpl<Next>> {
 public:
  LoopWsImpl(Loop& loop, Next next, std::function<void()> releaseSlot)
      : loop_(loop), ws_(std::move(next)), releaseSlot_(std::move(releaseSlot)) {}
  ~LoopWsImpl() override { letGoOfSlot(); }

  bws::stream<Next>& ws() { return ws_; }
  // Holds what the stream refers to (a dialled TLS stream's context) for as
  // long as the stream lives.
  void keepAlive(std::shared_ptr<void> what) { keep_ = std::move(what); }

  void configure(size_t readLimit, size_t maxQueued) {
    // As in the threaded connection: Beast gets a wide margin, the exact
    // limit is enforced on each complete message.
    readLimit_ = readLimit;
    if (readLimit) ws_.read_message_max(readLimit + 65536);
    maxQueued_ = maxQueued;
    {
      std::lock_guard lk(gauge_->mu);
      gauge_->fd = beast::get_lowest_layer(ws_).native_handle();
    }
    // Each queued message goes out as one frame in one write: the attach
    // joins its output into large messages, which fragments of the default
    // 4 KiB would cut into thousands of small sends.
    ws_.auto_fragment(false);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) onPong(std::string(payload));
      if (kind == bws::frame_type::close) refuseInvalidCloseCode();
    });
  }  // Before start: how long a close waits (see WsAcceptOptions).
  void setCloseWaits(std::chrono::milliseconds answer, std::chrono::milliseconds write) {
    closeWait_ = answer;
    closeWriteWait_ = write;
  }

  void start(Handlers h) override {
    asio::post(ioc(), [self = this->shared_from_this(), h = std::move(h)]() mutable {
      if (self->tornDown_) return;
      self->handlers_ = std::move(h);
      if (self->abortPending_) {
        self->teardown("aborted");
        return;
      }
      self->started_.store(true);
      {
        std::lock_guard lk(self->mu_);
        if (self->closing_) self->armCloseDeadline();
      }
      self->doRead();
      if (!self->writing_) self->doWrite();
    });
  }

  bool sendText(std::string data) override { return enqueue(WsKind::Text, std::move(data)); }
  // Queues a message and calls `written` with whether it reached the socket.
  bool sendThen(bool binary, std::string data, std::function<void(bool)> written) {
    return enqueue(binary ? WsKind::Binary : WsKind::Text, std::move(data), std::move(written));
  }
  // This end dialled the connection: its own frames carry a mask.
  void markClient() { client_ = true; }
  bool sendBinary(std::string data) override { return enqueue(WsKind::Binary, std::move(data)); }
  bool sendBinaryShared(std::shared_ptr<const std::string> data) override {
    if (!data) return enqueue(WsKind::Binary, std::string());
    return enqueue(WsKind::Binary, std::string(), nullptr, std::move(data));
  }

  size_t queuedBytes() const override { return queuedView_.load(std::memory_order_acquire); }

  void whenBelow(size_t bytes, std::function<void()> fn) override {
    if (queuedBytes() < bytes) {
      asio::post(ioc(), std::move(fn));
      return;
    }
    belowLimit_ = bytes;
    belowFn_ = std::move(fn);
  }

  void ping(std::chrono::milliseconds wait, std::function<void(bool)> done) override {
    std::string payload;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        asio::post(ioc(), [done = std::move(done)] { done(false); });
        return;
      }
      if (closing_) {
        // The close's own deadlines end the connection if the peer is gone;
        // an unanswered ping meanwhile must not cut the close frame off.
        // Told at the end.
        pongs_.push_back(PongWait{{}, std::move(done), nullptr});
        return;
      }
      payload = std::to_string(++pingSeq_);
      // A ping goes before queued data so a long queue does not delay it.
      outbox_.push_front(WsFrame{WsKind::Ping, payload, 0, {}});
      outboxChanged();
    }
    auto timer = std::make_shared<asio::steady_timer>(ioc());
    pongs_.push_back(PongWait{payload, std::move(done), timer});
    timer->expires_after(wait);
    timer->async_wait([self = this->shared_from_this(), payload](const beast::error_code& ec) {
      if (ec) return;
      self->finishPong(payload, false);
    });
    if (started_.load() && !writing_) doWrite();
  }

  void close(int code, std::string reason) override { closeWith(code, std::move(reason), false); }
  void closeAhead(int code, std::string reason) override { closeWith(code, std::move(reason), true); }

  void closeWith(int code, std::string reason, bool dropQueued) {
    std::vector<std::function<void(bool)>> dropped;
    {
      std::lock_guard lk(mu_);
      if (closed_ || closing_) return;
      closing_ = true;
      if (dropQueued) {
        // Pings too: the close frame is the next frame to start.
        for (auto& f : outbox_) {
          if (f.kind == WsKind::Text || f.kind == WsKind::Binary) unqueue(f.payload().size());
          if (f.written) dropped.push_back(std::move(f.written));
        }
        outbox_.clear();
      }
      outbox_.push_back(WsFrame{WsKind::Close, std::move(reason), code, {}});
      outboxChanged();
    }
    for (auto& w : dropped) w(false);
    // Before start the frame simply waits in the queue: start() writes it
    // after the opening messages and arms the deadline.
    if (!started_.load()) return;
    onLoop([](LoopWsImpl& c) {
      c.armCloseDeadline();
      if (!c.writing_) c.doWrite();
    });
  }

  void abort() override {
    onLoop([](LoopWsImpl& c) { c.teardown("aborted"); });
  }

  bool closed() const override { return closedView_.load(std::memory_order_acquire); }

  std::function<bool()> peerTakesBytes() override {
    return [g = gauge_] {
      std::lock_guard lk(g->mu);
      if (g->fd < 0) return false;
      pollfd p{g->fd, POLLOUT, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    };
  }

  int closeCode() const override {
    std::lock_guard lk(mu_);
    return peerCode_;
  }
  std::string closeReason() const override {
    std::lock_guard lk(mu_);
    return endReason_;
  }

  void pauseReading() override {
    if (paused_) return;
    paused_ = true;
    // Without a read in flight nothing else may hold the connection.
    pausedHold_ = this->shared_from_this();
  }

  void resumeReading() override {
    if (!paused_) return;
    auto keep = this->shared_from_this();
    paused_ = false;
    pausedHold_.reset();
    if (!reading_ && !tornDown_ && !tooBig_) doRead();
  }

  Loop& loop() override { return loop_; }

 private:
  // The socket as peerTakesBytes() sees it, from any thread (-1 once it is
  // closed).
  struct Gauge {
    std::mutex mu;
    int fd = -1;
  };
  std::shared_ptr<Gauge> gauge_ = std::make_shared<Gauge>();

  struct PongWait {
    std::string payload;
    std::function<void(bool)> done;
    std::shared_ptr<asio::steady_timer> timer;
  };

  asio::io_context& ioc() { return loop_.impl().ioc(); }

  // Runs `fn` on the loop: at once when already there and started, else
  // posted (in order behind start()).
  template <class F>
  void onLoop(F fn) {
    if (started_.load() && loop_.inLoop()) {
      fn(*this);
      return;
    }
    asio::post(ioc(), [self = this->shared_from_this(), fn = std::move(fn)]() mutable {
      if (!self->started_.load()) {
        // Only an abort comes here before start: start() carries it out.
        self->abortPending_ = true;
        return;
      }
      fn(*self);
    });
  }

  bool enqueue(WsKind kind, std::string data, std::function<void(bool)> written = nullptr,
               std::shared_ptr<const std::string> shared = nullptr) {
    // On the loop, with nothing written or waiting ahead of it, the frame
    // is written now without a trip through the queue.
    const bool here = started_.load() && loop_.inLoop();
    const size_t size = shared ? shared->size() : data.size();
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || closing_) return false;
      if (queued_ > maxQueued_) return false;
      now = here && !writing_ && !inDoWrite_ && outbox_.empty();
      if (!now) {
        queued_ += size;
        queuedView_.store(queued_, std::memory_order_release);
        outbox_.push_back(WsFrame{kind, std::move(data), 0, std::move(written), true, std::move(shared)});
        outboxChanged();
      }
    }
    if (now) {
      if constexpr (std::is_same_v<Next, EagerWriteSocket>) {
        if (size <= kWriteNowBytes && ws_.next_layer().idle()) {
          writeNow(kind, shared ? *shared : data, written);
          return true;
        }
      }
      // Counted only if the socket does not take it inside the call: a
      // keystroke's echo then costs no more holds of the lock.
      WsFrame f{kind, std::move(data), 0, std::move(written), false, std::move(shared)};
      writeFrames(&f);
      return true;
    }
    if (!started_.load()) return true;  // start() writes it
    if (here) {
      // Nothing ahead of it: written now, not after another trip round the
      // loop.
      if (!writing_) doWrite();
    } else {
      asio::post(ioc(), [self = this->shared_from_this()] {
        if (!self->writing_) self->doWrite();
      });
    }
    return true;
  }

  // Loop: a close is under way. Until our close frame is written, the
  // peer must keep taking bytes (the deadline restarts with every write that
  // completes); then it has a short while to answer. Pongs no longer count.
  void armCloseDeadline() {
    if (tornDown_) return;
    if (!closeTimer_) {
      closeTimer_ = std::make_shared<asio::steady_timer>(ioc());
      for (auto& p : pongs_)
        if (p.timer) p.timer->cancel();
    }
    closeTimer_->expires_after(closeSent_ ? closeWait_ : closeWriteWait_);
    closeTimer_->async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->teardown("aborted");
    });
  }

  // Writes the next frame. A write that completes at once (a plain socket
  // with room) runs its completion inside this call, and that completion
  // starts the next frame's write: the frames go out in this loop rather
  // than one call deeper each.
  void doWrite() {
    if (inDoWrite_) {
      writeAgain_ = true;
      return;
    }
    writeFrames(nullptr);
  }

  // Writes `first` (a frame that skipped the queue), or else the next
  // queued one, and then those that completions inside asked for.
  void writeFrames(WsFrame* first) {
    inDoWrite_ = true;
    writeAgain_ = false;
    if (first) {
      writeFrame(std::move(*first));
      if (writing_ && !current_.counted) {
        // Still being written: it waits like a queued frame.
        std::lock_guard lk(mu_);
        current_.counted = true;
        if (!closed_) {
          queued_ += current_.payload().size();
          queuedView_.store(queued_, std::memory_order_release);
        }
      }
    } else {
      startWrite();
    }
    while (writeAgain_ && !writing_) {
      writeAgain_ = false;
      startWrite();
    }
    inDoWrite_ = false;
  }

  void startWrite() {
    // Other threads queue under the lock and then post a write: one that is
    // not seen here has its own turn coming.
    if (outboxSize_.load(std::memory_order_acquire) == 0) return;
    WsFrame f;
    {
      std::lock_guard lk(mu_);
      if (outbox_.empty() || closed_) return;
      f = std::move(outbox_.front());
      outbox_.pop_front();
      outboxChanged();
    }
    writeFrame(std::move(f));
  }

  // Loop, nothing else being written: a small frame (an echo) goes through
  // Beast's synchronous write, which sends the same frame as its
  // asynchronous one without setting up an operation for it. The bytes the
  // socket did not take then go out through the reactor ahead of anything
  // else, and the frame counts as queued and being written until they did.
  void writeNow(WsKind kind, const std::string& payload, std::function<void(bool)>& written) {
    EagerWriteSocket& sock = ws_.next_layer();
    beast::error_code ec;
    ws_.binary(kind == WsKind::Binary);
    sock.keep(true);
    ws_.write(asio::buffer(payload), ec);
    sock.keep(false);
    if (ec || sock.kept() == 0) {
      if (written) written(!ec);
      if (ec) {
        teardown(ec.message());
        return;
      }
      checkBelow();
      if (!writing_) doWrite();
      return;
    }
    writing_ = true;
    const size_t size = payload.size();
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        queued_ += size;
        queuedView_.store(queued_, std::memory_order_release);
      }
    }
    sock.sendKept([self = this->shared_from_this(), size, written = std::move(written)](beast::error_code ec, size_t) {
      self->writing_ = false;
      {
        std::lock_guard lk(self->mu_);
        self->unqueue(size);
      }
      if (written) written(!ec);
      if (ec) {
        self->teardown(ec.message());
        return;
      }
      if (self->closeTimer_) self->armCloseDeadline();
      self->checkBelow();
      if (!self->writing_) self->doWrite();
    });
  }

  void writeFrame(WsFrame&& f) {
    writing_ = true;
    // The frame being written stays here until its write is done (no other
    // write starts before that).
    current_ = std::move(f);
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t = 0) {
      // Taken first: what follows may start the next frame's write.
      WsFrame cur = std::move(self->current_);
      self->writing_ = false;
      if ((cur.kind == WsKind::Text || cur.kind == WsKind::Binary) && cur.counted) {
        std::lock_guard lk(self->mu_);
        self->unqueue(cur.payload().size());
      }
      if (cur.written) cur.written(!ec);
      if (ec) {
        self->teardown(ec.message());
        return;
      }
      if (cur.kind == WsKind::Close) {
        self->closeSent_ = true;
        if (!self->reading_) {
          self->teardown(self->tooBig_ ? "message too big" : "closed");
          return;
        }
        self->armCloseDeadline();
        return;  // the pending read sees the end
      }
      if (self->closeTimer_) self->armCloseDeadline();
      self->checkBelow();
      if (!self->writing_) self->doWrite();
    };
    const WsFrame* cur = &current_;
    switch (cur->kind) {
      case WsKind::Text:
      case WsKind::Binary:
        ws_.binary(cur->kind == WsKind::Binary);
        ws_.async_write(asio::buffer(cur->payload()), std::move(done));
        break;
      case WsKind::Ping:
        ws_.async_ping(bws::ping_data(cur->data.c_str()), [done](beast::error_code ec) { done(ec); });
        break;
      case WsKind::Close: {
        bws::close_reason cr(static_cast<uint16_t>(cur->code));
        cr.reason = cur->data.substr(0, 123);
        ws_.async_close(cr, [done](beast::error_code ec) { done(ec); });
        break;
      }
    }
  }

  // Under mu_: after every change of the outbox.
  void outboxChanged() { outboxSize_.store(outbox_.size(), std::memory_order_release); }

  // Under mu_: a message left the queue.
  void unqueue(size_t bytes) {
    queued_ -= std::min(queued_, bytes);
    queuedView_.store(queued_, std::memory_order_release);
  }

  void checkBelow() {
    if (!belowFn_ || queuedBytes() >= belowLimit_) return;
    auto fn = std::move(belowFn_);
    belowFn_ = nullptr;
    try {
      fn();
    } catch (const std::exception& e) { util::logf("websocket: %s", e.what()); }
  }

  // Reads the next message a part at a time straight into the reused
  // buffer (Beast's whole-message read is one more composed operation per
  // frame around the same reads). `self` holds the connection for the read:
  // the last read's hold is handed on, which spares the shared count two
  // atomic updates per message.
  void doRead(std::shared_ptr<LoopWsImpl> self = nullptr) {
    if (!midMessage_) {
      readBuf_.clear();
      if (readBuf_.capacity() > (1u << 20)) readBuf_.shrink_to_fit();  // after one very large message
    }
    reading_ = true;
    if (!self) self = this->shared_from_this();
    const size_t want = std::max<size_t>(1, ws_.read_size_hint(readBuf_));
    ws_.async_read_some(readBuf_.prepare(want), [self = std::move(self)](beast::error_code ec, size_t n) mutable {
      self->readBuf_.commit(n);
      self->reading_ = false;
      if (ec) {
        self->teardown(ec == bws::error::closed ? "closed" : ec.message());
        return;
      }
      if (self->tornDown_) return;
      self->midMessage_ = !self->ws_.is_message_done();
      if (self->midMessage_) {
        LoopWsImpl& c = *self;
        c.doRead(std::move(self));
        return;
      }
      if (self->readLimit_ && self->readBuf_.size() > self->readLimit_) {
        self->tooBig_ = true;
        {
          std::lock_guard lk(self->mu_);
          self->closing_ = true;
          self->outbox_.push_front(WsFrame{WsKind::Close, "message too big", kWsMessageTooBig, {}});
          self->outboxChanged();
        }
        self->armCloseDeadline();
        if (!self->writing_) self->doWrite();
        return;
      }
      // The message's room is kept from one message to the next (unless its
      // owner takes the text away).
      WsMessage& m = self->message_;
      m.binary = self->ws_.got_binary();
      const auto body = self->readBuf_.data();
      m.data.assign(static_cast<const char*>(body.data()), body.size());
      if (self->handlers_.onMessage) {
        try {
          self->handlers_.onMessage(m);
        } catch (const std::exception& e) { util::logf("websocket: message handler: %s", e.what()); } catch (...) {
          util::logf("websocket: message handler ended by an unknown error");
        }
      }
      if (m.data.capacity() > (64u << 10)) std::string().swap(m.data);  // after a large message
      if (!self->paused_ && !self->tornDown_ && !self->reading_) {
        LoopWsImpl& c = *self;
        c.doRead(std::move(self));
      }
    });
  }

  // A close frame just read: the reserved codes of 5000 and above get 1002
  // and the connection ends (as in the threaded connection).
  void refuseInvalidCloseCode() {
    const int code = ws_.reason().code;
    if (code < 5000) return;
    markClosed("protocol error: invalid close code " + std::to_string(code), code);
    beast::error_code ec;
    // A plain socket can take the frame at once; a TLS stream would need
    // its record layer, which a pending read may be using.
    // A client's frames carry a (zero) mask.
    if constexpr (kPlainSocket<Next>) {
      if (!writing_) {
        static const unsigned char kServer[] = {0x88, 0x02, 0x03, 0xEA};
        static const unsigned char kClient[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xEA};
        if (client_) asio::write(ws_.next_layer(), asio::buffer(kClient), ec);
        else asio::write(ws_.next_layer(), asio::buffer(kServer), ec);
      }
    }
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }

  void onPong(const std::string& payload) { finishPong(payload, true); }

  void finishPong(const std::string& payload, bool ok) {
    for (auto it = pongs_.begin(); it != pongs_.end(); ++it) {
      if (!it->timer || it->payload != payload) continue;
      PongWait w = std::move(*it);
      pongs_.erase(it);
      w.timer->cancel();
      w.done(ok);
      return;
    }
  }

  void markClosed(const std::string& why, int peerCode) {
    std::deque<WsFrame> dropped;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      closedView_.store(true, std::memory_order_release);
      endReason_ = why;
      peerCode_ = peerCode;
      dropped.swap(outbox_);
      outboxChanged();
      queued_ = 0;
      queuedView_.store(0, std::memory_order_release);
    }
    for (auto& f : dropped)
      if (f.written) f.written(false);
  }

  // The connection is over: the socket goes, waiters learn it, the owner is
  // told once and let go.
  void teardown(const std::string& why) {
    if (tornDown_) return;
    tornDown_ = true;
    auto keep = this->shared_from_this();
    markClosed(why, ws_.reason().code);
    {
      std::lock_guard lk(gauge_->mu);
      gauge_->fd = -1;  // closed below
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    if (closeTimer_) closeTimer_->cancel();
    std::vector<PongWait> pongs;
    pongs.swap(pongs_);
    for (auto& p : pongs) {
      if (p.timer) p.timer->cancel();
      try {
        p.done(false);
      } catch (...) {}
    }
    belowFn_ = nullptr;
    pausedHold_.reset();
    letGoOfSlot();
    Handlers h = std::move(handlers_);
    handlers_ = Handlers{};
    if (h.onClosed) {
      try {
        h.onClosed();
      } catch (const std::exception& e) { util::logf("websocket: close handler: %s", e.what()); } catch (...) {
      }
    }
  }

  // The server counts the connection (caps, live connections) until it is
  // over.
  void letGoOfSlot() {
    if (!releaseSlot_) return;
    auto f = std::move(releaseSlot_);
    releaseSlot_ = nullptr;
    f();
  }

  Loop& loop_;
  std::shared_ptr<void> keep_;  // declared before the stream: outlives it
  bws::stream<Next> ws_;
  std::function<void()> releaseSlot_;
  std::atomic<bool> started_{false};
  bool client_ = false;

  mutable std::mutex mu_;  // the fields up to the next comment
  std::deque<WsFrame> outbox_;
  size_t queued_ = 0;
  size_t maxQueued_ = 16u << 20;
  // Set before start, read on the loop.
  std::chrono::milliseconds closeWait_ = kWsCloseAnswerWait, closeWriteWait_ = kWsCloseWriteWait;
  uint64_t pingSeq_ = 0;
  bool closed_ = false;
  bool closing_ = false;
  // queued_, closed_ and the outbox's length as any thread may read them
  // without the lock.
  std::atomic<size_t> queuedView_{0};
  std::atomic<size_t> outboxSize_{0};
  std::atomic<bool> closedView_{false};
  int peerCode_ = 0;
  std::string endReason_;

  // Loop thread only.
  Handlers handlers_;
  bool writing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool tooBig_ = false;
  bool tornDown_ = false;
  bool abortPending_ = false;
  size_t readLimit_ = 0;
  beast::flat_buffer readBuf_;
  bool midMessage_ = false;  // readBuf_ holds the first parts of a message
  WsMessage message_;        // the message handed to onMessage
  std::vector<PongWait> pongs_;
  size_t belowLimit_ = 0;
  std::function<void()> belowFn_;
  std::shared_ptr<asio::steady_timer> closeTimer_;
  bool closeSent_ = false;   // our close frame is written
  WsFrame current_;          // the frame being written
  bool inDoWrite_ = false;   // doWrite() is on the stack
  bool writeAgain_ = false;  // a completion inside it asked for the next frame
  std::shared_ptr<LoopWsImpl> pausedHold_;
};

// The shortest message a server connection compresses when the peer
// negotiated permessage-deflate.
inline constexpr size_t kWsDeflateFrom = 256;

// Accepts the upgrade of a TLS connection on the loop its stream lives on.
std::shared_ptr<LoopWs> acceptTlsWs(WsUpgrade& up);

// The server side of the handshake on the calling thread (the loop has not
// seen the stream yet), then the connection is ready for its owner.
template <class Next>
std::shared_ptr<LoopWs> acceptOn(Loop& loop, Next next, WsUpgrade& up) {
  auto conn = std::make_shared<LoopWsImpl<Next>>(loop, std::move(next), std::move(up.releaseSlot));
  beast::error_code ec;
  beast::get_lowest_layer(conn->ws()).set_option(tcp::no_delay(true), ec);
  bws::permessage_deflate pmd;
  pmd.server_enable = up.compression;
  pmd.client_enable = false;
  // A short message (a keystroke's echo, a state frame) goes out as it is:
  // Beast builds a deflate block's codes anew for every message, which for
  // an echo costs the loop more than all the rest of its work, and saves a
  // few bytes at most (a one-byte echo comes out longer). Longer messages
  // are compressed as negotiated.
  pmd.msg_size_threshold = kWsDeflateFrom;
  conn->ws().set_option(pmd);
  conn->ws().set_option(bws::stream_base::decorator([chosen = up.subprotocol](bws::response_type& res) {
    res.erase(bhttp::field::server);
    if (!chosen.empty()) res.set(bhttp::field::sec_websocket_protocol, chosen);
  }));
  conn->ws().accept(asio::buffer(up.raw), ec);
  if (ec) return nullptr;
  conn->configure(up.readLimit, up.maxQueuedBytes);
  conn->setCloseWaits(up.closeAnswerWait, up.closeWriteWait);
  return conn;
}

}  // namespace net::detail
