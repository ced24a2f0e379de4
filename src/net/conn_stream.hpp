#pragma once
// Internal to src/net: a streamed response body written by the connection's
// loop (ResponseStream in net/http.hpp), so a long-lived stream holds no
// worker. Producers on any thread only queue; the loop writes what waits in
// one write at a time, each under the write deadline, and watches the
// client's side for its end. A handler that writes a large or flushed body
// on its worker queues it here as well (paced: it waits only while more
// than a bound is queued). One template for plain sockets and TLS streams.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/loop_impl.hpp"
#include "net/server_state.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Bytes a stream may hold for a client before it is judged unable to keep up.
constexpr size_t kStreamMaxQueued = 4u << 20;
// A handler writing its body on its worker never waits for the client
// while its stream holds less than this: past kStreamMaxQueued in memory,
// the rest waits in an unnamed temporary file.
constexpr size_t kStreamMaxSpilled = 64u << 20;

// An unnamed temporary file (TMPDIR, else /tmp) for bytes that wait; -1
// with errno set when none can be made.
inline int openSpillFile(const char* name) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = dir + "/" + name + "-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  return fd;
}
// The most one write of a stream gathers from its queue.
constexpr size_t kWriteSlice = 256 * 1024;

template <class S>
class ConnStream : public ResponseStream, public std::enable_shared_from_this<ConnStream<S>> {
 public:
  // How the body is framed, and so whether the connection can serve
  // another request once it has gone out whole.
  struct Framing {
    bool chunked = false;
    int64_t length = -1;  // the declared Content-Length, -1 when none
    bool noBody = false;  // a HEAD answer, or a status without a body
    bool keep = false;    // the client may send another request after it
  };

  // `hold` keeps the connection (owner of `sock` and of `in`, its read
  // buffer) alive while the stream runs; `endConn` closes it and lets the
  // server forget it; `resume` hands it back for the next request after a
  // body that went out whole and framed (what the client sent meanwhile
  // waits in `in`).
  ConnStream(std::shared_ptr<ServerState> st, uint64_t id, Loop& loop, S& sock, Framing framing,
             std::shared_ptr<void> hold, std::function<void()> endConn, beast::flat_buffer* in = nullptr,
             std::function<void()> resume = nullptr)
      : st_(std::move(st)),
        id_(id),
        loop_(loop),
        sock_(sock),
        chunked_(framing.chunked),
        framing_(framing),
        timer_(loop.impl().ioc()),
        hold_(std::move(hold)),
        endConn_(std::move(endConn)),
        in_(in),
        resume_(std::move(resume)) {
    if (!in_ || !resume_) framing_.keep = false;
  }

  ~ConnStream() override {
    if (spillFd_ >= 0) ::close(spillFd_);
  }

  bool send(std::string data) override {
    if (data.empty()) return !closed();
    {
      std::lock_guard lk(mu_);
      if (over_ || finishing_) return false;
      if (!paced_ && queued_ + data.size() > kStreamMaxQueued) {
        // The client has fallen this far behind: the stream ends rather than
        // grow without bound.
        finishing_ = true;
        abandon_ = true;
      } else {
        bodyBytes_ += static_cast<int64_t>(data.size());
        if (chunked_) data = util::sprintf("%zx\r\n", data.size()) + data + "\r\n";
        // A handler's body past what memory holds waits in the file (and
        // all after it, so the order stays).
        if (paced_ && (spillLen_ > spillOff_ || queued_ + data.size() > kStreamMaxQueued)) {
          if (!spillLocked(data)) {
            finishing_ = true;
            abandon_ = true;
          }
        } else {
          queued_ += data.size();
          out_.push_back(std::move(data));
        }
      }
    }
    kick();
    return !abandon_.load();
  }

  void finish() override {
    {
      std::lock_guard lk(mu_);
      if (over_ || finishing_) return;
      finishing_ = true;
    }
    kick();
  }

  size_t queuedBytes() const override {
    std::lock_guard lk(mu_);
    return queued_ + (spillLen_ - spillOff_);
  }

  void onClosed(std::function<void()> fn) override {
    asio::post(loop_.impl().ioc(), [self = this->shared_from_this(), fn = std::move(fn)]() mutable {
      if (self->tornDown_) return fn();
      self->closedFn_ = std::move(fn);
    });
  }

  void whenBelow(size_t bytes, std::function<void()> fn) override {
    asio::post(loop_.impl().ioc(), [self = this->shared_from_this(), bytes, fn = std::move(fn)]() mutable {
      if (self->tornDown_) return;
      self->belowLimit_ = bytes;
      self->belowFn_ = std::move(fn);
      self->checkBelow();
    });
  }

  bool closed() const override {
    std::lock_guard lk(mu_);
    return over_;
  }

  Loop& loop() override { return loop_; }

  // Queues bytes outside the body's framing (the response head), before
  // any of the body.
  void sendRaw(std::string data) {
    std::lock_guard lk(mu_);
    queued_ += data.size();
    out_.push_back(std::move(data));
  }

  // The producer is a handler writing on its worker: it is never cut off
  // for what it queued, it waits (waitBelow) instead.
  void setPaced() {
    std::lock_guard lk(mu_);
    paced_ = true;
  }

  // Producer: waits until fewer than `bytes` are queued. False once the
  // stream is over (the write deadline ends a client that stops reading,
  // so this wait is bounded by it).
  bool waitBelow(size_t bytes) {
    std::unique_lock lk(mu_);
    drained_.wait(lk, [&] { return over_ || queued_ + (spillLen_ - spillOff_) < bytes; });
    return !over_;
  }

  // Loop: what is queued may go out (the connection's socket is free for
  // writes).
  void startWriting() {
    if (started_ || tornDown_) return;
    started_ = true;
    write();
  }

  // Loop: the handler returned; from now on the loop owns the stream.
  void begin() {
    if (tornDown_) return;
    watchClient();
    startWriting();
  }

  // Any thread: ends the stream at once, unsent bytes dropped (its
  // connection ended before it could start, or its producer failed).
  void abort() override {
    asio::post(loop_.impl().ioc(), [self = this->shared_from_this()] { self->teardown(); });
  }

 private:
  void kick() {
    asio::post(loop_.impl().ioc(), [self = this->shared_from_this()] {
      if (self->started_ && !self->writing_) self->write();
    });
  }

  // Loop: writes what waits as one write (a slice of it when much waits,
  // so the deadline is on progress and a waiting producer sees it).
  void write() {
    if (tornDown_) return;
    auto buf = std::make_shared<std::string>();
    bool last = false;
    {
      std::lock_guard lk(mu_);
      if (abandon_) return teardownLater();
      while (!out_.empty() && (buf->empty() || buf->size() + out_.front().size() <= kWriteSlice)) {
        buf->append(out_.front());
        out_.pop_front();
      }
      // What memory held went out: the file's bytes follow.
      if (buf->empty() && spillLen_ > spillOff_ && !readSpillLocked(*buf)) return teardownLater();
      if (finishing_ && buf->empty() && out_.empty()) {
        if (endWritten_) return;
        last = true;
        endWritten_ = true;
        if (chunked_) buf->assign("0\r\n\r\n");
      }
    }
    if (buf->empty()) {
      if (last) ended();
      return;
    }
    writing_ = true;
    timer_.expires_after(st_->opts.writeTimeout);
    timer_.async_wait([self = this->shared_from_this()](const beast::error_code& e) {
      if (e || !self->writing_) return;
      // No progress for the write deadline: the client is not reading.
      beast::error_code ig;
      lowestOf(self->sock_).shutdown(tcp::socket::shutdown_both, ig);
      lowestOf(self->sock_).cancel(ig);
    });
    asio::async_write(sock_, asio::buffer(*buf),
                      [self = this->shared_from_this(), buf, last](const beast::error_code& ec, size_t) {
                        self->writing_ = false;
                        self->timer_.cancel();
                        {
                          std::lock_guard lk(self->mu_);
                          if (!last) self->queued_ -= std::min(self->queued_, buf->size());
                        }
                        self->drained_.notify_all();
                        if (ec) return self->teardown();
                        if (last) return self->ended();
                        self->checkBelow();
                        self->write();
                      });
  }

  void dropSpillLocked() {
    if (spillFd_ >= 0) ::close(spillFd_);
    spillFd_ = -1;
    spillLen_ = spillOff_ = 0;
  }

  // Loop: a broken connection ends the stream. What the client sends
  // meanwhile is its next request, kept for the connection, up to the
  // bound of a request head; past that it is dropped, and the connection
  // closes after the stream. A client that ended its sending side still
  // reads: the stream goes on (what it sent before is served after it),
  // watched for a reset only.
  void watchClient() {
    if (handingBack_) return;
    watching_ = true;
    const bool keepBytes = framing_.keep && in_->size() < st_->opts.maxHeaderBytes;
    if (!keepBytes) framing_.keep = false;
    auto done = [self = this->shared_from_this(), keepBytes](const beast::error_code& ec, size_t n) {
      self->watching_ = false;
      if (keepBytes) self->in_->commit(n);
      if (self->handingBack_) return self->handBack();
      if (ec == asio::error::eof && !self->st_->isStopping()) return self->watchReset();
      if (ec) return self->teardown();
      self->watchClient();
    };
    if (keepBytes) sock_.async_read_some(in_->prepare(4096), std::move(done));
    else sock_.async_read_some(asio::buffer(sink_), std::move(done));
  }

  // Loop: after the client's end of sending, only a broken connection (or
  // a shutdown by a stop or the write deadline) ends the stream early.
  void watchReset() {
    watching_ = true;
    lowestOf(sock_).async_wait(tcp::socket::wait_error, [self = this->shared_from_this()](const beast::error_code&) {
      self->watching_ = false;
      if (self->handingBack_) return self->handBack();
      self->teardown();
    });
  }

  // Loop: the whole body went out. The connection serves the next request
  // when the body was framed (chunked, or its declared length) and the
  // client keeps it; otherwise it closes.
  void ended() {
    bool framed;
    {
      std::lock_guard lk(mu_);
      framed = framing_.noBody || chunked_ || (framing_.length >= 0 && bodyBytes_ == framing_.length);
    }
    if (!framed || !framing_.keep || st_->isStopping()) return teardown();
    // The stream is over for its producer; the watch ends before the
    // connection is handed back.
    handingBack_ = true;
    markOver();
    if (!watching_) return handBack();
    beast::error_code ig;
    lowestOf(sock_).cancel(ig);
  }

  void handBack() {
    auto resume = std::move(resume_);
    resume_ = nullptr;
    endConn_ = nullptr;
    belowFn_ = nullptr;
    auto fn = std::move(closedFn_);
    closedFn_ = nullptr;
    if (fn) safely(fn);
    if (resume) resume();
    hold_.reset();
  }

  // Producer, under mu_: `data` goes to the end of the file.
  bool spillLocked(const std::string& data) {
    if (spillFd_ < 0 && (spillFd_ = openSpillFile("response-body")) < 0) {
      util::logf("http: response body spool: %s", std::strerror(errno));
      return false;
    }
    for (size_t done = 0; done < data.size();) {
      ssize_t k = ::pwrite(spillFd_, data.data() + done, data.size() - done, static_cast<off_t>(spillLen_));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        util::logf("http: response body spool: %s", std::strerror(k < 0 ? errno : ENOSPC));
        return false;
      }
      done += static_cast<size_t>(k);
      spillLen_ += static_cast<size_t>(k);
    }
    return true;
  }

  // Loop, under mu_: the file's next slice (just written: the page cache
  // holds it), in flight from now on; the file starts over once read.
  bool readSpillLocked(std::string& buf) {
    buf.resize(std::min(kWriteSlice, spillLen_ - spillOff_));
    ssize_t k;
    do k = ::pread(spillFd_, buf.data(), buf.size(), static_cast<off_t>(spillOff_));
    while (k < 0 && errno == EINTR);
    if (k <= 0) {
      util::logf("http: response body spool: %s", std::strerror(k < 0 ? errno : EIO));
      buf.clear();
      return false;
    }
    buf.resize(static_cast<size_t>(k));
    spillOff_ += buf.size();
    queued_ += buf.size();
    if (spillOff_ == spillLen_) {
      spillOff_ = spillLen_ = 0;
      if (::ftruncate(spillFd_, 0) != 0) {}  // space comes back at the close otherwise
    }
    return true;
  }

  void checkBelow() {
    if (!belowFn_ || queuedBytes() >= belowLimit_) return;
    auto fn = std::move(belowFn_);
    belowFn_ = nullptr;
    safely(fn);
  }

  void teardownLater() {
    asio::post(loop_.impl().ioc(), [self = this->shared_from_this()] { self->teardown(); });
  }

  // Loop: nothing more is sent; a waiting producer learns it.
  void markOver() {
    tornDown_ = true;
    {
      std::lock_guard lk(mu_);
      over_ = true;
      out_.clear();
      queued_ = 0;
      dropSpillLocked();
    }
    drained_.notify_all();
    timer_.cancel();
  }

  // Loop: the stream is over: the connection closes, the producer is told.
  void teardown() {
    if (tornDown_) return;
    markOver();
    beast::error_code ig;
    lowestOf(sock_).cancel(ig);
    auto end = std::move(endConn_);
    endConn_ = nullptr;
    if (end) end();
    belowFn_ = nullptr;
    auto fn = std::move(closedFn_);
    closedFn_ = nullptr;
    if (fn) safely(fn);
    // The connection (and the stream under it) may go once its pending
    // operations have seen the end: two turns of the loop later.
    asio::post(loop_.impl().ioc(), [self = this->shared_from_this()] {
      asio::post(self->loop_.impl().ioc(), [self] { self->hold_.reset(); });
    });
  }

  static void safely(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) { util::logf("http: stream callback: %s", e.what()); } catch (...) {
      util::logf("http: stream callback ended by an unknown error");
    }
  }

  std::shared_ptr<ServerState> st_;
  uint64_t id_;
  Loop& loop_;
  S& sock_;
  const bool chunked_;
  Framing framing_;
  asio::steady_timer timer_;
  std::shared_ptr<void> hold_;
  std::function<void()> endConn_;
  beast::flat_buffer* in_;
  std::function<void()> resume_;

  mutable std::mutex mu_;  // the fields up to the next comment
  std::condition_variable drained_;
  std::deque<std::string> out_;
  size_t queued_ = 0;
  bool finishing_ = false;
  bool over_ = false;
  bool endWritten_ = false;
  bool paced_ = false;
  int64_t bodyBytes_ = 0;  // of the body, framing aside
  int spillFd_ = -1;       // what waits past memory, in order after out_
  size_t spillLen_ = 0, spillOff_ = 0;
  std::atomic<bool> abandon_{false};

  // Loop only.
  bool started_ = false;
  bool writing_ = false;
  bool tornDown_ = false;
  bool watching_ = false;     // a read of the client's side is under way
  bool handingBack_ = false;  // the connection goes back for the next request
  std::array<char, 512> sink_{};
  std::function<void()> closedFn_;
  size_t belowLimit_ = 0;
  std::function<void()> belowFn_;
};

}  // namespace net::detail
