#pragma once
// Internal to src/net: a handler's view of its connection while it runs on
// a worker: the request body the connection's loop reads for it, and the
// response, framed by hand (status line, header, body) so a handler can
// stream. A response is held whole for the loop to send, unless the handler
// flushes or it grows large: it then goes to the loop as a stream, chunked
// (or raw when the handler declared a Content-Length), which the loop
// writes at the client's pace under the write deadline while the handler
// goes on (what waits past memory's bound waits in a temporary file; the
// handler waits only past kLoopQueued unsent), and the connection serves
// the next request after it when it went out whole and framed; or the
// handler takes the stream itself (detachStream). One template for plain
// sockets and TLS streams.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "net/conn_stream.hpp"
#include "net/deferred_conn.hpp"
#include "net/hijack.hpp"
#include "net/http_date.hpp"
#include "net/http_wire.hpp"
#include "net/server_state.hpp"
#include "util/strings.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kStreamThreshold = 64 * 1024;  // buffered body before streaming starts
// A handler's streamed body waits for the client past this much unsent, in
// memory and the file together: a bound on the disk a client that stops
// reading can take, not a wait any body in the product reaches (the large
// ones are pulled piece by piece, see net/pulled_body.hpp).
constexpr size_t kLoopQueued = kStreamMaxSpilled;

// Sets the sweep's deadline for one blocking step on a worker and clears it
// after.
class DeadlineScope {
 public:
  DeadlineScope(ServerState& st, uint64_t id, std::chrono::steady_clock::time_point until) : st_(st), id_(id) {
    st_.setDeadline(id_, until);
  }
  ~DeadlineScope() { st_.setDeadline(id_, std::nullopt); }

 private:
  ServerState& st_;
  uint64_t id_;
};

// The request body as a handler sees it. The connection's loop reads it
// through the stream (so bytes a TLS layer or the connection's buffer holds
// are never missed): ahead of the handler up to a window, the whole body
// when it is small, past that on request while the handler waits, or all of
// it (through a cap) before a handler's continuation runs (awaitBody). What
// the loop holds for a continuation beyond kSpillAbove goes to an unnamed
// temporary file, so a large or slow upload holds little memory. The loop keeps the
// idle deadline; a read here only waits for the loop.
class LoopBody : public BodySource {
 public:
  static constexpr size_t kSpillAbove = 256 * 1024;

  // `more` asks the loop for the next bytes (any thread); `patience` bounds
  // a wait here should the loop never answer.
  LoopBody(std::function<void()> more, std::chrono::milliseconds patience)
      : more_(std::move(more)), patience_(patience) {}
  ~LoopBody() override {
    if (spoolFd_ >= 0) ::close(spoolFd_);
  }

  util::Result<size_t> read(std::string& out, size_t max) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (max == 0) return size_t(0);
      if (spoolOff_ < spoolLen_) {
        if (size_t n = readSpool(out, max); n > 0) return n;
        continue;  // failed: said below
      }
      if (off_ < data_.size()) {
        size_t n = std::min(max, data_.size() - off_);
        out.append(data_, off_, n);
        off_ += n;
        consumed_ += n;
        if (off_ == data_.size()) {
          data_.clear();
          off_ = 0;
        }
        return n;
      }
      if (done_) return size_t(0);
      if (failed_) return util::fail(error_);
      if (!asked_) {
        asked_ = true;
        lk.unlock();
        more_();
        lk.lock();
        continue;
      }
      if (!cv_.wait_for(lk, patience_, [&] { return !asked_; })) {
        failed_ = true;
        error_ = "request body read timed out";
      }
    }
  }

  // Loop: bytes read; the end of the body; a failed read. Each answers an
  // outstanding request.
  void put(const char* p, size_t n) {
    std::lock_guard lk(mu_);
    if (failed_) return;
    data_.append(p, n);
    if (spill_ && data_.size() - off_ > kSpillAbove) spillLocked();
  }
  void end() { settle(true, ""); }
  void fail(std::string why) { settle(false, std::move(why)); }
  // Loop: from now on what waits past kSpillAbove goes to the file.
  void allowSpill() {
    std::lock_guard lk(mu_);
    spill_ = true;
  }
  // Loop: the request is over: what it holds goes back to the allocator.
  void release() {
    std::lock_guard lk(mu_);
    std::string().swap(data_);
    off_ = 0;
  }
  // Loop: the request is answered (bytes may have come, or nothing).
  void answered() {
    std::lock_guard lk(mu_);
    asked_ = false;
    cv_.notify_all();
  }
  size_t buffered() const {
    std::lock_guard lk(mu_);
    return bufferedLocked();
  }
  // All a reader through `cap` can take is here: the whole body, more than
  // `cap` bytes of it, or its failure.
  bool readyThrough(size_t cap) const {
    std::lock_guard lk(mu_);
    return done_ || failed_ || consumed_ + bufferedLocked() > cap;
  }
  bool done() const {
    std::lock_guard lk(mu_);
    return done_ && bufferedLocked() == 0;
  }
  // A read here would not wait: bytes are here, or the end, or a failure.
  bool readyNow() const {
    std::lock_guard lk(mu_);
    return done_ || failed_ || bufferedLocked() > 0;
  }
  bool failed() const {
    std::lock_guard lk(mu_);
    return failed_;
  }
  size_t consumed() const {
    std::lock_guard lk(mu_);
    return consumed_;
  }

 private:
  size_t bufferedLocked() const { return (spoolLen_ - spoolOff_) + (data_.size() - off_); }

  // The file's bytes come before the memory's: memory goes to the file
  // whole, and is read only once the file is.
  void spillLocked() {
    if (spoolFd_ < 0 && (spoolFd_ = openSpillFile("request-body")) < 0)
      return failLocked(std::string("request body spool: ") + std::strerror(errno));
    const char* p = data_.data() + off_;
    size_t n = data_.size() - off_;
    while (n > 0) {
      ssize_t k = ::pwrite(spoolFd_, p, n, static_cast<off_t>(spoolLen_));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return failLocked(std::string("request body spool: ") + std::strerror(k < 0 ? errno : ENOSPC));
      p += k;
      n -= static_cast<size_t>(k);
      spoolLen_ += static_cast<size_t>(k);
    }
    data_.clear();
    off_ = 0;
  }

  size_t readSpool(std::string& out, size_t max) {
    size_t n = std::min({max, spoolLen_ - spoolOff_, size_t(1) << 20});
    size_t at = out.size();
    out.resize(at + n);
    ssize_t k;
    do k = ::pread(spoolFd_, out.data() + at, n, static_cast<off_t>(spoolOff_));
    while (k < 0 && errno == EINTR);
    if (k <= 0) {
      out.resize(at);
      failLocked(std::string("request body spool: ") + std::strerror(k < 0 ? errno : EIO));
      spoolOff_ = spoolLen_;
      return 0;
    }
    out.resize(at + static_cast<size_t>(k));
    spoolOff_ += static_cast<size_t>(k);
    consumed_ += static_cast<size_t>(k);
    return static_cast<size_t>(k);
  }

  void failLocked(std::string why) {
    failed_ = true;
    done_ = false;
    error_ = std::move(why);
    data_.clear();
    off_ = 0;
  }

  void settle(bool ok, std::string why) {
    std::lock_guard lk(mu_);
    if (ok) done_ = !failed_;
    else if (!done_) {
      failed_ = true;
      error_ = std::move(why);
    }
  }

  std::function<void()> more_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t off_ = 0;
  size_t consumed_ = 0;
  bool done_ = false, failed_ = false, asked_ = false;
  std::string error_;
  bool spill_ = false;
  int spoolFd_ = -1;
  size_t spoolLen_ = 0, spoolOff_ = 0;  // bytes in the file, and taken from it
};

// What the connection hands a handler that takes it over.
struct TakeOver {
  // The connection is now the taker's: the server never touches it again.
  std::function<void()> markTaken;
  // TLS: moves the stream out (the caller owns it; it stays on `loop`).
  std::function<TlsStream*()> moveTls;
  Loop* loop = nullptr;
  // For a detached stream: keeps the connection alive, and ends it.
  std::function<std::shared_ptr<void>()> hold;
  std::function<void()> endConn;
  // For a stream that went out whole and framed: the connection goes on to
  // the next request, whose first bytes may wait in `in` already.
  std::function<void()> resume;
  beast::flat_buffer* in = nullptr;
  // For a deferred reply: sends a response rendered elsewhere (after the
  // handler returned), then goes on as after any response.
  std::function<void(std::shared_ptr<std::string> bytes, bool keep)> deliver;
  // For a deferred streamed answer: `begin` starts it once the loop has the
  // connection back; `abort` drops it when the connection ends first.
  std::function<void(std::function<void()> begin, std::function<void()> abort)> deliverStream;
  // Calls the function once when the connection ends (at once when it has).
  std::function<void(std::function<void()>)> watchEnd;
};

template <class S>
class ConnWriter;

// The deferred reply of one request (DeferredReply in net/http.hpp). The
// answer may come before the handler has even returned: it then waits here
// until the connection is the loop's again.
template <class S>
class DeferredImpl : public DeferredReply, public DeferredConn {
 public:
  DeferredImpl(std::function<std::unique_ptr<ConnWriter<S>>(bool whole)> twin, TakeOver t)
      : twin_(std::move(twin)), t_(std::move(t)), hold_(t_.hold()) {}
  ~DeferredImpl() override {
    if (!answered_.load() && t_.loop) t_.loop->post([hold = hold_, end = t_.endConn] { end(); });
  }

  bool complete(const std::function<void(ResponseWriter&)>& fill) override {
    if (answered_.exchange(true)) return false;
    auto w = twin_(true);
    fillSafely(*w, fill);
    answerWith(*w);
    return true;
  }

  std::shared_ptr<ResponseStream> completeStream(const std::function<void(ResponseWriter&)>& head) override {
    if (answered_.exchange(true)) return nullptr;
    auto w = twin_(false);
    fillSafely(*w, head);
    auto stream = w->detachStream();
    if (!stream) {
      // No body to stream (a HEAD request, a status without one): the head
      // is the whole answer.
      answerWith(*w);
      return nullptr;
    }
    auto conn = std::static_pointer_cast<ConnStream<S>>(stream);
    startLater([conn] { conn->begin(); }, [conn] { conn->abort(); });
    return stream;
  }

  void relayBody(std::function<void(std::shared_ptr<BodyFeed>)> start) override {
    std::lock_guard lk(mu_);
    relay_ = std::move(start);
  }
  // Worker, once the handler returned: the relay it asked for, if any.
  std::function<void(std::shared_ptr<BodyFeed>)> takeRelay() {
    std::lock_guard lk(mu_);
    return std::exchange(relay_, nullptr);
  }

  bool completeTakeover(std::function<void(ResponseWriter&)> fn) override {
    if (answered_.exchange(true)) return false;
    startLater(
        [twin = twin_, fn = std::move(fn), end = t_.endConn] {
          auto w = twin(false);
          try {
            fn(*w);
          } catch (const std::exception& e) { util::logf("http: deferred takeover: %s", e.what()); }
          end();
        },
        [] {});
    return true;
  }

  void onEnded(std::function<void()> fn) override {
    if (t_.watchEnd) t_.watchEnd(std::move(fn));
  }

 private:
  static void fillSafely(ConnWriter<S>& w, const std::function<void(ResponseWriter&)>& fill) {
    try {
      fill(w);
    } catch (const std::exception& e) {
      util::logf("http: deferred reply: %s", e.what());
      if (!w.headerWritten()) httpError(w, "Internal Server Error", 500);
      w.forceClose();
    }
  }

  // `begin` runs on the loop once the connection is the loop's again;
  // `abort` when the connection ends first.
  void startLater(std::function<void()> begin, std::function<void()> abort) {
    std::unique_lock lk(mu_);
    if (!handlerDone_) {
      pendingStream_ = std::make_pair(std::move(begin), std::move(abort));
      return;
    }
    lk.unlock();
    t_.deliverStream(std::move(begin), std::move(abort));
  }

  void answerWith(ConnWriter<S>& w) {
    auto bytes = std::make_shared<std::string>();
    bool keep = w.finish(bytes.get());
    std::unique_lock lk(mu_);
    if (!handlerDone_) {
      pending_ = bytes;
      pendingKeep_ = keep;
      return;
    }
    keep = keep && !mustClose_;
    lk.unlock();
    t_.deliver(bytes, keep);
  }

 public:
  Loop& loop() override { return *t_.loop; }

  // Worker: the handler returned and the request is settled; `mustClose`:
  // the connection cannot serve another request.
  void handlerReturned(bool mustClose) {
    std::unique_lock lk(mu_);
    handlerDone_ = true;
    mustClose_ = mustClose;
    if (auto st = std::exchange(pendingStream_, std::nullopt)) {
      lk.unlock();
      t_.deliverStream(st->first, st->second);
      return;
    }
    if (!pending_) return;
    auto bytes = std::move(pending_);
    bool keep = pendingKeep_ && !mustClose;
    lk.unlock();
    t_.deliver(bytes, keep);
  }

 private:
  std::function<std::unique_ptr<ConnWriter<S>>(bool whole)> twin_;
  TakeOver t_;
  std::shared_ptr<void> hold_;  // the connection, until the answer
  std::atomic<bool> answered_{false};
  std::mutex mu_;
  bool handlerDone_ = false;
  bool mustClose_ = false;
  std::shared_ptr<std::string> pending_;
  bool pendingKeep_ = false;
  std::optional<std::pair<std::function<void()>, std::function<void()>>> pendingStream_;
  std::function<void(std::shared_ptr<BodyFeed>)> relay_;
};

template <class S>
class ConnWriter : public ResponseWriter, public HijackHandle {
 public:
  static constexpr bool kTls = std::is_same_v<S, TlsStream>;
  ConnWriter(std::shared_ptr<ServerState> st, uint64_t id, S& s, beast::flat_buffer& b, bool head, bool http10,
             bool keepAlive, TakeOver takeOver)
      : st_(std::move(st)),
        id_(id),
        sock_(s),
        buf_(b),
        head_(head),
        http10_(http10),
        keepAlive_(keepAlive),
        takeOver_(std::move(takeOver)) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wroteHeader_ = true;
  }
  bool write(std::string_view data) override {
    if (hijacked_ || failed_ || handed_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (data.empty()) return true;
    if (!bodyAllowed(status_)) return true;  // silently dropped, like Go (which errors)
    written_ += data.size();
    if (!streaming_) {
      buffered_.append(data);
      if (buffered_.size() > kStreamThreshold && !holdsWhole_) return startStreaming();
      return true;
    }
    return sendBody(data);
  }
  bool flush() override {
    if (hijacked_ || failed_ || handed_ || holdsWhole_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (!streaming_) return startStreaming();
    return !(stream_ && stream_->closed());
  }
  int status() const override { return status_; }
  bool headerWritten() const override { return wroteHeader_; }
  void* hijackHandle() override { return holdsWhole_ ? nullptr : static_cast<HijackHandle*>(this); }
  bool clientGone() override {
    if (hijacked_) return true;
    if (failed_ || (stream_ && stream_->closed())) return true;
    char c;
    ssize_t n = ::recv(lowestOf(sock_).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }

  bool tls() const override { return kTls; }

  bool delayReply(std::chrono::milliseconds d) override {
    if (hijacked_ || streaming_ || failed_ || holdsWhole_ || deferred_) return false;
    delay_ = std::max(delay_, d);
    return true;
  }
  // The wait the handler asked for before its (still buffered) response.
  std::chrono::milliseconds delay() const { return delay_; }

  std::shared_ptr<DeferredReply> deferReply() override {
    if (hijacked_ || streaming_ || failed_ || holdsWhole_ || deferred_ || delay_.count() > 0 || !takeOver_.deliver)
      return nullptr;
    // The answer is written into a twin of this writer: held whole, or (a
    // streamed answer) as a stream that starts once the loop has the
    // connection back.
    auto twin = [st = st_, id = id_, &sock = sock_, &buf = buf_, head = head_, http10 = http10_, keep = keepAlive_,
                 t = takeOver_](bool whole) {
      auto w = std::make_unique<ConnWriter<S>>(st, id, sock, buf, head, http10, keep, whole ? TakeOver{} : t);
      w->holdsWhole_ = whole;
      w->deferStart_ = !whole;
      return w;
    };
    deferred_ = std::make_shared<DeferredImpl<S>>(twin, takeOver_);
    return deferred_;
  }
  // The deferred reply the handler took, null when none.
  std::shared_ptr<DeferredImpl<S>> deferred() const { return deferred_; }
  bool mustClose() const { return mustClose_ || failed_; }

  std::shared_ptr<ResponseStream> detachStream() override {
    if (hijacked_ || streaming_ || failed_ || head_ || holdsWhole_ || deferred_ || !toLoop()) return nullptr;
    if (!wroteHeader_) writeHeader(200);
    if (!bodyAllowed(status_)) return nullptr;
    handed_ = true;
    if (!startStreaming()) return nullptr;
    return stream_;
  }
  // A connection's writer can wait for the body it reads on its loop.
  void allowAwait(LoopBody* body) { body_ = body; }
  bool awaitBody(size_t cap, const Handler& next) override {
    if (!body_ || await_ || hijacked_ || streaming_ || failed_ || stream_ || holdsWhole_ || deferred_ || wroteHeader_ ||
        delay_.count() > 0 || body_->readyThrough(cap))
      return false;
    await_ = Await{cap, next, {}};
    return true;
  }
  // What the handler waits for (see awaitBody); taken once.
  struct Await {
    size_t cap;
    Handler next;
    Headers headers;  // set so far: the continuation's writer starts with them
  };
  std::optional<Await> takeAwait() {
    if (wroteHeader_ || hijacked_) await_.reset();  // the handler answered after all
    if (await_) await_->headers = headers_;
    return std::exchange(await_, std::nullopt);
  }

  // The stream the loop writes (the handler's own, or its streamed body),
  // for the loop to watch once the handler returned; null when none.
  const std::shared_ptr<ConnStream<S>>& detached() const { return stream_; }

  int take(std::string& leftover) override {
    if constexpr (kTls) {
      (void)leftover;
      return -1;
    } else {
      if (!claim(leftover)) return -1;
      beast::error_code ec;
      int fd = sock_.release(ec);
      if (ec) return -1;
      return fd;
    }
  }

  TlsStream* takeTls(std::string& leftover, Loop*& loop) override {
    if constexpr (!kTls) {
      (void)leftover;
      (void)loop;
      return nullptr;
    } else {
      if (!claim(leftover)) return nullptr;
      loop = takeOver_.loop;
      return takeOver_.moveTls();
    }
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
  // connection must close. With `held` a response that is still wholly
  // buffered is not written but put there whole, for the loop to send.
  bool finish(std::string* held = nullptr) {
    if (hijacked_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (!streaming_) {
      if (bodyAllowed(status_) && !headers_.has("Content-Length") && !headers_.has("Transfer-Encoding"))
        headers_.set("Content-Length", std::to_string(buffered_.size()));
      // A body that does not match the length its handler declared (a file
      // that shrank while it was read) goes out cut to that length, and the
      // connection closes after it: kept, the client would take the next
      // answer for the rest of this one.
      if (bodyAllowed(status_) && !head_ && headers_.has("Content-Length")) {
        auto declared = util::parseInt(headers_.get("Content-Length"));
        if (!declared || *declared < 0 || static_cast<uint64_t>(*declared) != buffered_.size()) {
          mustClose_ = true;
          if (declared && *declared >= 0 && static_cast<uint64_t>(*declared) < buffered_.size())
            buffered_.resize(static_cast<size_t>(*declared));
        }
      }
      capture_ = held;
      bool sent = sendHeader() && (head_ || buffered_.empty() || rawWrite(buffered_));
      capture_ = nullptr;
      if (!sent) return false;
      buffered_.clear();
    } else if (stream_) {
      // The loop writes the rest and closes the connection after it; a
      // stream the handler took is the handler's to finish.
      if (!handed_) stream_->finish();
      return false;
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
  // The connection passes to the handler; false when it cannot (taken
  // already, or a response was started).
  bool claim(std::string& leftover) {
    if (hijacked_ || streaming_) return false;
    waitOutDelay();
    st_->forgetFd(id_, true);
    hijacked_ = true;
    takeOver_.markTaken();
    auto d = buf_.data();
    leftover.assign(static_cast<const char*>(d.data()), d.size());
    buf_.consume(buf_.size());
    return true;
  }

  // A held response that starts going out after all: the delay is served
  // here, on the handler's thread.
  void waitOutDelay() {
    if (delay_.count() <= 0) return;
    std::this_thread::sleep_for(delay_);
    delay_ = std::chrono::milliseconds(0);
  }

  // The response may be written by the connection's loop.
  bool toLoop() const { return takeOver_.loop && takeOver_.hold && takeOver_.endConn && !holdsWhole_; }

  bool startStreaming() {
    waitOutDelay();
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
    if (toLoop()) {
      // The connection serves another request after the stream only when
      // the body goes out whole and framed.
      std::string head;
      capture_ = &head;
      sendHeader();
      capture_ = nullptr;
      typename ConnStream<S>::Framing framing;
      framing.chunked = chunked_;
      framing.length = declaredLength_;
      framing.noBody = head_ || !allowed;
      framing.keep = keepAlive_ && !mustClose_ && !closeDelimited_;
      mustClose_ = true;  // for this writer: the stream has the connection now
      stream_ = std::make_shared<ConnStream<S>>(st_, id_, *takeOver_.loop, sock_, framing, takeOver_.hold(),
                                                takeOver_.endConn, takeOver_.in, takeOver_.resume);
      stream_->sendRaw(std::move(head));
      if (!deferStart_) takeOver_.loop->post([s = stream_] { s->startWriting(); });
    } else if (!sendHeader()) {
      return false;
    }
    std::string pending;
    pending.swap(buffered_);
    if (!pending.empty()) return sendBody(pending);
    return true;
  }

  bool sendBody(std::string_view data) {
    if (head_ || data.empty()) return !failed_;
    if (stream_) {
      // A body the handler writes as it goes: queued for the loop (past
      // memory's bound in the stream's file); past the bound on both the
      // handler waits for the client (the write deadline bounds that wait).
      if (!handed_) {
        stream_->setPaced();
        if (stream_->queuedBytes() >= kLoopQueued && !stream_->waitBelow(kLoopQueued / 2)) failed_ = true;
      }
      if (failed_ || !stream_->send(std::string(data))) failed_ = true;
      return !failed_;
    }
    if (chunked_) {
      std::string frame = util::sprintf("%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(data.data(), data.size()),
                                             asio::buffer("\r\n", 2)};
      return writeAll(bufs);
    }
    return rawWrite(data);
  }

  bool sendHeader() {
    if (!headers_.has("Content-Type") && bodyAllowed(status_) && !head_) {
      if (!buffered_.empty()) headers_.set("Content-Type", sniffType(buffered_));
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate(std::time(nullptr)));
    // A handler that answers "Connection: close" ends the connection with it.
    if (util::containsFold(headers_.get("Connection"), "close")) mustClose_ = true;
    if (!keepAlive_ || mustClose_) headers_.set("Connection", "close");
    // An HTTP/1.0 client keeps its connection only when the answer says so.
    else if (http10_) headers_.set("Connection", "keep-alive");
    return rawWrite(responseHead(status_, http10_, headers_));
  }

  bool rawWrite(std::string_view data) {
    if (capture_) {
      capture_->append(data);
      return true;
    }
    return writeAll(asio::buffer(data.data(), data.size()));
  }

  // A client that takes no bytes for the write deadline is cut off: the
  // worker gets its error instead of waiting on it. The deadline restarts
  // with every slice the client takes, so a slow reader of a large body is
  // not cut off while it keeps reading.
  template <class Buffers>
  bool writeAll(const Buffers& bufs) {
    if (failed_) return false;
    beast::error_code ec;
    {
      DeadlineScope d(*st_, id_, std::chrono::steady_clock::now() + st_->opts.writeTimeout);
      asio::write(
          sock_, bufs,
          [this](const beast::error_code& e, size_t) -> size_t {
            if (e) return 0;
            st_->setDeadline(id_, std::chrono::steady_clock::now() + st_->opts.writeTimeout);
            return 256 * 1024;
          },
          ec);
    }
    if (ec) failed_ = true;
    return !failed_;
  }

  std::shared_ptr<ServerState> st_;
  uint64_t id_;
  S& sock_;
  beast::flat_buffer& buf_;
  bool head_, http10_, keepAlive_;
  TakeOver takeOver_;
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
  std::string* capture_ = nullptr;  // finish() puts a held response here
  bool holdsWhole_ = false;         // a deferred reply's writer: never touches the socket
  bool deferStart_ = false;         // a deferred stream's writer: the stream starts when delivered
  bool handed_ = false;             // the handler took the stream (detachStream)
  std::shared_ptr<DeferredImpl<S>> deferred_;
  std::chrono::milliseconds delay_{0};
  std::shared_ptr<ConnStream<S>> stream_;
  LoopBody* body_ = nullptr;
  std::optional<Await> await_;
};

}  // namespace net::detail
