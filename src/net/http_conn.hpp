#pragma once
// Internal to src/net: one connection, run as a small state machine on its
// loop: (TLS: the handshake under a deadline,) wait for the request head
// under a deadline, read the request body ahead (all of it when small, a
// window of it otherwise), then run the handler on a worker, then back to
// the loop to drain what the handler left unread, send a buffered response
// and wait for the next head. A client that sends slowly costs no worker,
// and one that stops reading holds none for a buffered response. Only one
// side touches the stream at a time: the worker while the handler runs,
// the loop otherwise (and for body bytes past the window: read while the
// handler waits for them, or, when the handler returned to wait for its
// whole body, before its continuation runs on a worker). One template for
// plain sockets and TLS streams.
#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/heap_trim.hpp"
#include "net/http_conn_io.hpp"
#include "net/loop_impl.hpp"
#include "net/read_ahead.hpp"
#include "net/worker_pool.hpp"
#include "util/log.hpp"

namespace net::detail {

constexpr size_t kDrainLimit = 256 * 1024;  // unread body drained to keep a connection
constexpr size_t kBodyChunk = 64 * 1024;    // one read of the body
constexpr size_t kHeadRead = 4 * 1024;      // one read of a request head
constexpr size_t kTlsRead = 16 * 1024;      // one read of a TLS stream (a record)
// The parser's body bytes of one step, copied out at once, and the bytes
// of one read of a plain socket, parsed from there: one buffer of each for
// every connection of a loop thread, so a body read holds no memory of its
// own between reads.
inline std::array<char, kBodyChunk>& bodyScratch() {
  thread_local std::array<char, kBodyChunk> chunk;
  return chunk;
}
inline std::array<char, kBodyChunk>& readScratch() {
  thread_local std::array<char, kBodyChunk> raw;
  return raw;
}
constexpr size_t kLingerBytes = 1u << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The TLS handshake of a new connection (defined with the TLS listener).
void asyncHandshake(TlsStream& s, std::function<void(const beast::error_code&)> done);

template <class S>
class Conn : public std::enable_shared_from_this<Conn<S>> {
 public:
  static constexpr bool kTls = std::is_same_v<S, TlsStream>;
  Conn(std::shared_ptr<ServerState> st, uint64_t id, Loop& loop, S s, std::string remote, std::string peer)
      : st_(std::move(st)),
        id_(id),
        loop_(loop),
        sock_(std::move(s)),
        timer_(loop.impl().ioc()),
        remote_(std::move(remote)),
        peer_(std::move(peer)) {}
  ~Conn() { end(); }

  void start() {
    loop_.post([self = this->shared_from_this()] {
      if constexpr (kTls) self->handshake();
      else self->readHead();
    });
  }

 private:
  enum class Phase { Head, Body, Handler, Held, Closing };

  tcp::socket& lowest() { return lowestOf(sock_); }

  // Loop: arms the deadline of the current wait: past it the socket is shut
  // down and the pending operation ends with an error.
  void armDeadline(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = this->shared_from_this(), gen = gen_](const beast::error_code& e) {
      if (e || self->gen_ != gen || self->phase_ != Phase::Head) return;
      beast::error_code ig;
      self->lowest().shutdown(tcp::socket::shutdown_both, ig);
      self->lowest().cancel(ig);
    });
  }

  // Loop, TLS: the handshake, under the shorter of its own deadline and the
  // head deadline (the connection counts against the caps meanwhile).
  void handshake() {
    if (st_->isStopping()) return end();
    phase_ = Phase::Head;
    ++gen_;
    armDeadline(std::min(st_->handshakeTimeout, st_->headTimeout(peer_)));
    asyncHandshake(sock_, [self = this->shared_from_this()](const beast::error_code& ec) {
      if (ec || self->ended_.load()) return self->end();
      self->readHead();
    });
  }

  // Loop: waits for the next request head.
  void readHead() {
    if (st_->isStopping()) {
      phase_ = Phase::Closing;
      return end();
    }
    phase_ = Phase::Head;
    ++gen_;
    // What the last request held is given back: its window of read-ahead,
    // its body's bytes, the read buffer of an idle connection.
    readAhead_.release();
    if (body_) body_->release();
    {
      // The last request's answer went out: its watchers are done with it.
      std::lock_guard lk(endMu_);
      endWatchers_.clear();
    }
    dropEmptyBuffer();
    st_->setIdle(id_, true);
    if constexpr (!kTls) {
      beast::error_code ec;
      sock_.non_blocking(true, ec);
    }
    parser_.emplace();
    headBytes_ = 0;
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(st_->opts.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    armDeadline(st_->headTimeout(peer_));
    // A pipelined request may already wait in the buffer.
    if (buf_.size() > 0) parseHead();
    else waitHead();
  }

  void waitHead() {
    if constexpr (kTls) {
      // The TLS layer holds its own buffers anyway: read into ours directly.
      size_t want = 16 * 1024;
      sock_.async_read_some(buf_.prepare(want),
                            [self = this->shared_from_this()](const beast::error_code& ec, size_t n) {
                              if (ec) return self->readFailed(ec);
                              self->buf_.commit(n);
                              self->parseHead();
                            });
    } else {
      // Plain: no buffer while the connection is idle; bytes are read once
      // they are there.
      sock_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const beast::error_code& ec) {
        if (ec) return self->end();
        self->readSome();
      });
    }
  }

  void readSome() {
    beast::error_code ec;
    size_t avail = lowest().available(ec);
    size_t want = std::clamp<size_t>(avail, 1024, kHeadRead);
    if (buf_.capacity() - buf_.size() < want) buf_.reserve(buf_.size() + want);
    size_t n = sock_.read_some(buf_.prepare(want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitHead();
    if (ec) return readFailed(ec);
    buf_.commit(n);
    parseHead();
  }

  // The peer left (or the deadline shut it down) before a whole head:
  // nothing to answer, unless what came was broken.
  void readFailed(const beast::error_code& ec) {
    if (ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
        ec != asio::error::shut_down && buf_.size() > 0 && !kTls)
      return answerAndClose(400, "400 Bad Request", false);
    end();
  }

  void parseHead() {
    beast::error_code ec;
    try {
      while (buf_.size() > 0 && !parser_->is_header_done()) {
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        headBytes_ += used;
        if (ec || used == 0) break;
      }
    } catch (const std::length_error&) {
      // One header field (name or value) of 64 KiB or more: the parser's
      // field table cannot hold it and throws rather than reporting it.
      return answerAndClose(431, "431 Request Header Fields Too Large", true);
    }
    if (ec == bhttp::error::need_more) ec = {};
    // The parser takes a head field by field and bounds only what it has not
    // taken yet; the limit is on the whole head.
    const size_t limit = st_->opts.maxHeaderBytes;
    if (headBytes_ > limit || (!parser_->is_header_done() && headBytes_ + buf_.size() > limit))
      ec = bhttp::error::header_limit;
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
    req->remoteAddr = forwardedFor_.empty() ? remote_ : forwardedFor_;
    req->forwarded = !forwardedFor_.empty();
    req->tls = kTls;
    switch (adoptForwardedPeer(*req)) {
      case Forwarded::Ok: break;
      case Forwarded::Full: return answerAndClose(503, "503 Service Unavailable: too many connections", false);
      case Forwarded::Unproven:
        return answerAndClose(503, "503 Service Unavailable: the front end could not prove its client; try again",
                              false);
    }
    // A body whose framing another server may read differently ends the
    // connection: read as none, it would be taken for the next request.
    if (int refusal = transferEncodingRefusal(req->headers.values("Transfer-Encoding"),
                                              req->headers.has("Content-Length"), msg.version() == 10))
      return answerAndClose(refusal,
                            refusal == 501 ? "501 Not Implemented: unsupported transfer coding"
                                           : "400 Bad Request: the request's Transfer-Encoding must end in chunked",
                            true);
    if (!splitTarget(req->target, *req)) return answerAndClose(400, "400 Bad Request", false);
    // The asterisk names the server itself, and only for OPTIONS.
    if (req->target == "*" && req->method != "OPTIONS") return answerAndClose(400, "400 Bad Request", true);
    if (msg.version() == 11 && !req->headers.has("Host"))
      return answerAndClose(400, "400 Bad Request: missing required Host header", false);
    if (req->headers.values("Host").size() > 1 || !validHost(req->host))
      return answerAndClose(400, "400 Bad Request: invalid Host header", true);
    expectContinue_ = util::equalFold(req->headers.get("Expect"), "100-continue") && !parser_->is_done();
    drainFailed_ = false;
    framing_ = 0;
    stash_.reset();
    std::weak_ptr<Conn> weak = this->shared_from_this();
    body_ = std::make_shared<LoopBody>(
        [weak] {
          if (auto self = weak.lock()) self->loop_.post([self] { self->moreBody(); });
        },
        st_->opts.bodyIdleTimeout + st_->opts.writeTimeout);
    req->body = body_;
    if (parser_->is_done()) body_->end();
    // A client that waits for 100 Continue sends nothing before the
    // handler has looked at the request (and asks for the body). Of any
    // other body a small window is read ahead, so a small one arrives
    // whole; the rest waits for the handler (a token check first), and a
    // client that may not send it holds no memory for it.
    if (parser_->is_done() || expectContinue_ || st_->opts.handleAtHead) return runHandler(req);
    readAhead_ = ReadAheadGrant(ReadAheadBudget::shared(), peer_, ReadAheadBudget::kWindow);
    if (readAhead_.bytes() == 0) return runHandler(req);
    keepAtMost_ = true;
    readBody(true, readAhead_.bytes(), std::nullopt,
             [self = this->shared_from_this(), req](bool) { self->runHandler(req); });
  }

  using Await = typename ConnWriter<S>::Await;

  // Loop: the handler (or the continuation it left to run once the body is
  // in) runs on a worker; the stream is the worker's until it asks the loop
  // for body bytes or returns.
  void runHandler(const std::shared_ptr<Request>& req, std::shared_ptr<Await> next = nullptr) {
    keepAtMost_ = false;
    // One peer's requests wait for a worker a few at a time; the rest wait
    // here, on the loop, until one of theirs starts.
    auto work = st_->queueWork(peer_, lowest().native_handle(), [self = this->shared_from_this(), req, next] {
      self->loop_.post([self, req, next] { self->runHandler(req, next); });
    });
    if (!work) return;
    phase_ = Phase::Handler;
    ++gen_;
    timer_.cancel();
    beast::error_code ec;
    lowest().non_blocking(false, ec);
    st_->workers->submit([self = this->shared_from_this(), req, next, work] {
      if (!work->start()) return self->end();  // its client has gone
      self->serve(req, next.get());
    });
  }

  // Loop: the handler returned to wait for the body (through its cap): the
  // loop reads it, beyond a window into a file, and then the continuation
  // runs. No worker waits for the client meanwhile; the idle deadline, the
  // 100 Continue and the framing are those of any body read.
  void stageBody(const std::shared_ptr<Request>& req, std::shared_ptr<Await> next) {
    if (ended_.load()) return;
    body_->allowSpill();
    auto run = [self = this->shared_from_this(), req, next](bool) { self->runHandler(req, next); };
    sendContinue([self = this->shared_from_this(), cap = std::min(next->cap, SIZE_MAX - 1), run](bool sent) {
      if (!sent) return run(false);
      size_t have = self->body_->consumed();
      self->readBody(true, have > cap ? 1 : cap + 1 - have, std::nullopt, run);
    });
  }

  // Loop: reads body bytes through the stream (whatever the connection's
  // buffer or the TLS layer holds first): kept for the handler until
  // `want` wait unread, or dropped (a drain) until `want` have gone; stops
  // at the end of the body, on an error, after the idle deadline without a
  // byte, or at `until`. `then` learns whether the body ended.
  void readBody(bool keepBytes, size_t want, std::optional<std::chrono::steady_clock::time_point> until,
                std::function<void(bool)> then, size_t dropped = 0) {
    if (ended_.load()) {
      fresh_ = {};
      return then(false);
    }
    auto& chunk = bodyScratch();
    auto enough = [&] { return (keepBytes ? body_->buffered() : dropped) >= want; };
    // What the connection's buffer holds goes first, then what the last
    // read brought (what is left of it joins the buffer).
    auto input = [&] { return buf_.size() > 0 ? buf_.data() : fresh_; };
    auto keepFresh = [&] {
      if (fresh_.size() == 0) return;
      buf_.commit(asio::buffer_copy(buf_.prepare(fresh_.size()), fresh_));
      fresh_ = {};
    };
    parser_->eager(true);
    while ((buf_.size() > 0 || fresh_.size() > 0) && !parser_->is_done() && !enough()) {
      // A window read ahead of the handler holds no byte past its size.
      size_t room = keepAtMost_ && keepBytes ? std::min(chunk.size(), want - body_->buffered()) : chunk.size();
      parser_->get().body().data = chunk.data();
      parser_->get().body().size = room;
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(input(), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;  // a trailer field too large for the parser's table
      }
      if (buf_.size() > 0) buf_.consume(used);
      else fresh_ += used;
      size_t got = room - parser_->get().body().size;
      if (got > 0 && keepBytes) body_->put(chunk.data(), got);
      dropped += got;
      // Framing without data (chunk extensions, trailers) is bounded like a
      // request head.
      framing_ = got > 0 ? 0 : framing_ + used;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (!ec && framing_ > st_->opts.maxHeaderBytes) ec = bhttp::error::header_limit;
      if (ec) {
        fresh_ = {};
        body_->fail(ec.message());
        return then(false);
      }
      if (used == 0 && got == 0) {
        // A piece of framing across the buffer's end and the read's.
        if (buf_.size() > 0 && fresh_.size() > 0) {
          keepFresh();
          continue;
        }
        keepFresh();
        // A piece of framing that never ends grows no buffer past the
        // head's own bound.
        if (buf_.size() > st_->opts.maxHeaderBytes) {
          body_->fail(beast::error_code(bhttp::error::header_limit).message());
          return then(false);
        }
        break;
      }
    }
    keepFresh();
    dropEmptyBuffer();
    if (keepBytes && body_->failed()) return then(false);  // the spool failed
    if (parser_->is_done()) {
      body_->end();
      return then(true);
    }
    if (enough()) return then(false);
    phase_ = Phase::Body;
    const uint64_t gen = ++gen_;
    watchBody(gen, std::chrono::steady_clock::now(), until);
    readSomeBody([self = this->shared_from_this(), keepBytes, want, until, then = std::move(then), dropped, gen](
                     const beast::error_code& ec, size_t n) mutable {
      if (self->gen_ == gen) self->timer_.cancel();
      bool late = std::exchange(self->bodyLate_, false);
      if (ec && n == 0) {
        self->body_->fail(late ? "request body read timed out" : ec.message());
        return then(false);
      }
      self->readBody(keepBytes, want, until, std::move(then), dropped);
    });
  }

  // Loop: the next body bytes, then `done`: from a plain socket into the
  // loop thread's scratch (fresh_), read only once bytes are there, so a
  // client that stalls holds no buffer; from a TLS stream (which holds its
  // own records anyway) into the connection's buffer.
  void readSomeBody(std::function<void(const beast::error_code&, size_t)> done) {
    if constexpr (kTls) {
      sock_.async_read_some(buf_.prepare(kTlsRead), [self = this->shared_from_this(), done = std::move(done)](
                                                        const beast::error_code& ec, size_t n) {
        self->buf_.commit(n);
        done(ec, n);
      });
    } else {
      lowest().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(),
                                                   done = std::move(done)](const beast::error_code& e) mutable {
        if (e) return done(e, 0);
        auto& raw = readScratch();
        ssize_t n = ::recv(self->lowest().native_handle(), raw.data(), raw.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
          return self->readSomeBody(std::move(done));
        if (n == 0) return done(asio::error::eof, 0);
        if (n < 0) return done(beast::error_code(errno, boost::system::system_category()), 0);
        // Parsed from there at once (readBody), before any other
        // connection of this thread reads.
        self->fresh_ = asio::const_buffer(raw.data(), static_cast<size_t>(n));
        done({}, static_cast<size_t>(n));
      });
    }
  }

  // An empty read buffer goes back to the allocator.
  void dropEmptyBuffer() {
    if (buf_.size() > 0 || buf_.capacity() == 0) return;
    noteHeapChurn(buf_.capacity());
    buf_.shrink_to_fit();
  }

  // Loop: the deadline of a body read started at `start`: the idle
  // deadline, shortened as the peer's share or the table fills (checked
  // again every second, so a wait armed while there was room shortens
  // too), and at most `until`. Past it the read ends, and the connection
  // stays for the answer.
  void watchBody(uint64_t gen, std::chrono::steady_clock::time_point start,
                 std::optional<std::chrono::steady_clock::time_point> until) {
    auto due = start + st_->scaledTimeout(peer_, st_->opts.bodyIdleTimeout);
    if (until && *until < due) due = *until;
    auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      bodyLate_ = true;
      beast::error_code ig;
      lowest().cancel(ig);
      return;
    }
    timer_.expires_after(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::seconds(1)));
    timer_.async_wait([self = this->shared_from_this(), gen, start, until](const beast::error_code& e) {
      if (e || self->gen_ != gen) return;
      self->watchBody(gen, start, until);
    });
  }

  // Loop: the handler waits for more of the body (first sending 100
  // Continue when the client waits for it: the handler asked, so the
  // request passed its checks).
  void moreBody() {
    auto answered = [self = this->shared_from_this()](bool) {
      self->phase_ = Phase::Handler;
      self->body_->answered();
    };
    if (ended_.load() || phase_ != Phase::Handler) {
      body_->fail("connection closed");
      return body_->answered();
    }
    sendContinue([self = this->shared_from_this(), answered](bool sent) mutable {
      if (!sent) return answered(false);
      self->readBody(true, 1, std::nullopt, std::move(answered));
    });
  }

  // Loop: sends 100 Continue when the client still waits for it, under the
  // write deadline; `then` learns whether the body may come.
  void sendContinue(std::function<void(bool)> then) {
    if (!std::exchange(expectContinue_, false)) return then(true);
    const uint64_t gen = ++gen_;
    timer_.expires_after(st_->opts.writeTimeout);
    timer_.async_wait([self = this->shared_from_this(), gen](const beast::error_code& e) {
      if (e || self->gen_ != gen) return;
      beast::error_code ig;
      self->lowest().cancel(ig);
    });
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(
        sock_, asio::buffer(kContinue),
        [self = this->shared_from_this(), then = std::move(then), gen](const beast::error_code& ec, size_t) mutable {
          if (self->gen_ == gen) self->timer_.cancel();
          if (ec) self->body_->fail(ec.message());
          then(!ec);
        });
  }

  // Loop: the handler returned with a response (`held`: one wholly buffered
  // for the loop to send, after `delay`; `deferred`: one that comes later).
  // What it left of the body is drained first, briefly: past that the
  // connection closes after the response.
  // `relay`: the rest of the body goes to the deferred answer's producer
  // (a proxy) through a feed, instead of being drained.
  void afterHandler(std::shared_ptr<std::string> held, bool keep, std::chrono::milliseconds delay, bool deferred,
                    std::function<void(std::shared_ptr<BodyFeed>)> relay = nullptr) {
    if (ended_.load()) return;
    std::function<void(bool)> next = [self = this->shared_from_this(), held, keep, delay, deferred](bool drained) {
      if (!drained) self->drainFailed_ = true;
      if (deferred) {
        if (auto st = std::exchange(self->streamStash_, std::nullopt)) return self->startDeferredStream(st->first);
        if (auto s = std::move(self->stash_)) {
          self->stash_.reset();
          self->phase_ = Phase::Held;
          return self->writeHeld(s->first, s->second && !self->drainFailed_);
        }
        return self->watchHeld(++self->gen_);
      }
      bool k = keep && !self->drainFailed_;
      if (held && !held->empty()) {
        if (delay.count() > 0) return self->sendHeld(held, k, delay);
        return self->writeHeld(held, k);
      }
      if (!k) return self->end();
      self->readHead();
    };
    if (relay) {
      feedDone_ = std::move(next);
      auto feed = std::make_shared<Feed>();
      feed->conn = this->weak_from_this();
      return relay(feed);
    }
    // A client still waiting for 100 Continue never sent its body: the
    // connection closes after the answer.
    if (std::exchange(expectContinue_, false) || body_->failed()) return next(false);
    if (parser_->is_done()) return next(true);
    readBody(false, kDrainLimit, std::chrono::steady_clock::now() + st_->opts.drainTimeout, std::move(next));
  }

  // The rest of a body passed on by a deferred answer's producer, read on
  // the loop only when the producer asks (at its pace, under the idle
  // deadline), never drained behind its back.
  struct Feed : BodyFeed {
    std::weak_ptr<Conn> conn;
    void next(size_t max, std::function<void(BodyPiece)> got) override {
      if (auto c = conn.lock()) c->feedNext(max, std::move(got));
    }
    void stop() override {
      if (auto c = conn.lock()) c->feedStop();
    }
  };

  // Loop: the producer asks for the next bytes (a 100 Continue first when
  // the client waits for it).
  void feedNext(size_t max, std::function<void(BodyPiece)> got) {
    if (!feedDone_ || feedStopped_ || feedBusy_ || ended_.load()) return;
    feedBusy_ = true;
    sendContinue([self = this->shared_from_this(), max, got = std::move(got)](bool sent) mutable {
      if (!self->feedDone_) return;
      if (self->feedStopped_ || !sent || self->body_->readyNow()) return self->feedGive(max, got);
      self->feedReading_ = true;
      self->readBody(true, 1, std::nullopt, [self, max, got](bool) mutable {
        self->feedReading_ = false;
        self->feedGive(max, got);
      });
    });
  }

  void feedGive(size_t max, std::function<void(BodyPiece)>& got) {
    feedBusy_ = false;
    if (!feedDone_) return;
    if (feedStopped_) return feedFinish(false);
    BodyPiece p;
    if (!body_->readyNow()) p.error = "connection closed";
    else if (auto n = body_->read(p.bytes, max); !n) p.error = n.error();
    else p.end = body_->done();
    if (p.error.empty() && !p.end) return got(std::move(p));
    bool whole = p.end;
    auto done = std::exchange(feedDone_, nullptr);
    got(std::move(p));
    done(whole);
  }

  // Loop: the producer wants no more; a read under way ends first.
  void feedStop() {
    if (!feedDone_ || feedStopped_) return;
    feedStopped_ = true;
    if (!feedBusy_) return feedFinish(false);
    beast::error_code ig;
    if (feedReading_) lowest().cancel(ig);
  }

  void feedFinish(bool whole) {
    feedStopped_ = false;
    if (auto done = std::exchange(feedDone_, nullptr)) done(whole);
  }

  // Loop: a streamed answer went out whole and framed, and the client keeps
  // the connection: on to the next request once what is left of this one's
  // body is drained, as after any answer.
  void afterStream() {
    if (ended_.load()) return;
    phase_ = Phase::Closing;
    auto next = [self = this->shared_from_this()](bool drained) {
      if (!drained || self->drainFailed_ || self->body_->failed() || !self->forwardedFor_.empty()) return self->end();
      self->readHead();
    };
    if (std::exchange(expectContinue_, false)) return next(false);
    if (parser_->is_done()) return next(true);
    readBody(false, kDrainLimit, std::chrono::steady_clock::now() + st_->opts.drainTimeout, std::move(next));
  }

  // A front end of ours names the client it forwards in a private header,
  // proven by the shared secret: the request is then seen and counted as
  // that client. The header never reaches a handler. Full when that client
  // already holds its share of connections. A forwarded connection stays
  // that client's for its whole life and carries this one request (see
  // serve): whatever else arrives on it was not vouched for. A server that
  // knows front ends refuses (Unproven) a loopback request that names a
  // client without the secret: served, it would pass for a local one.
  enum class Forwarded { Ok, Full, Unproven };
  Forwarded adoptForwardedPeer(Request& req) {
    if (!req.headers.has(kForwardedPeerHeader)) return st_->rekey(id_, peer_) ? Forwarded::Ok : Forwarded::Full;
    std::string fwd = req.headers.get(kForwardedPeerHeader);
    req.headers.remove(kForwardedPeerHeader);
    const bool knowsFrontEnds = !st_->opts.forwardSecret.empty() || st_->opts.forwardSecretSource;
    if (kTls || !knowsFrontEnds || !loopbackAddress(peer_) || !forwardedFor_.empty()) return Forwarded::Ok;
    std::string secret = st_->opts.forwardSecret;
    if (secret.empty()) secret = st_->opts.forwardSecretSource();
    auto space = fwd.find(' ');
    if (secret.empty() || space == std::string::npos || space != secret.size() ||
        CRYPTO_memcmp(fwd.data(), secret.data(), secret.size()) != 0)
      return Forwarded::Unproven;
    std::string client = fwd.substr(space + 1);
    std::string addr = addressOf(client);
    if (addr.empty()) return Forwarded::Unproven;
    if (!st_->rekey(id_, addr)) return Forwarded::Full;
    peer_ = addr;
    forwardedFor_ = client;
    req.remoteAddr = client;
    req.forwarded = true;
    return Forwarded::Ok;
  }

  TakeOver takeOver() {
    TakeOver t;
    t.loop = &loop_;
    t.markTaken = [this] { hijacked_ = true; };
    if constexpr (kTls) t.moveTls = [this] { return new TlsStream(std::move(sock_)); };
    t.hold = [this] { return std::static_pointer_cast<void>(this->shared_from_this()); };
    t.endConn = [this] { end(); };
    t.resume = [this] { loop_.post([self = this->shared_from_this()] { self->afterStream(); }); };
    t.in = &buf_;
    t.deliver = [this](std::shared_ptr<std::string> bytes, bool keep) {
      loop_.post([self = this->shared_from_this(), bytes, keep] { self->sendDeferred(bytes, keep); });
    };
    t.deliverStream = [this](std::function<void()> begin, std::function<void()> abort) {
      loop_.post([self = this->shared_from_this(), begin, abort] { self->streamDeferred(begin, abort); });
    };
    t.watchEnd = [this](std::function<void()> fn) {
      {
        std::lock_guard lk(endMu_);
        if (!ended_.load()) {
          endWatchers_.push_back(std::move(fn));
          return;
        }
      }
      fn();
    };
    return t;
  }

  // Worker: runs the handler (or its continuation once the body is in) and
  // renders the response; the loop sends it.
  void serve(const std::shared_ptr<Request>& reqp, const Await* next) {
    Request& req = *reqp;
    auto& msg = parser_->get();
    bool keepAlive = msg.keep_alive();
    std::chrono::milliseconds delay{0};
    auto held = std::make_shared<std::string>();
    bool keep = false;
    {
      ConnWriter<S> w(st_, id_, sock_, buf_, req.method == "HEAD", msg.version() == 10, keepAlive, takeOver());
      if (req.forwarded) w.forceClose();  // one request per forwarded connection
      w.allowAwait(body_.get());
      if (next) w.header() = next->headers;
      try {
        if (next) next->next(w, req);
        else if (req.target == "*") w.header().set("Content-Length", "0");  // OPTIONS of the server as a whole
        else st_->handler(w, req);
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
      if (auto wait = w.takeAwait()) {
        // This worker is free while the loop reads the body.
        loop_.post([self = this->shared_from_this(), reqp, wait = std::make_shared<Await>(std::move(*wait))] {
          self->stageBody(reqp, wait);
        });
        return;
      }
      req.body.reset();
      if (w.hijacked()) return end();
      if (auto stream = w.detached()) {
        // The body goes on from the loop; this worker is free.
        w.finish();
        loop_.post([stream] { stream->begin(); });
        return;
      }
      // A body the deferred answer's producer passes on is read for it.
      auto relay = w.deferred() ? w.deferred()->takeRelay() : nullptr;
      // What the loop must still drain decides the connection's fate now,
      // so the answer can say it: more than it drains, or a body the client
      // holds back for a 100 Continue it never got, closes it.
      if (!parser_->is_done() && !relay) {
        auto left = parser_->content_length_remaining();
        if (expectContinue_ || !left || *left > kDrainLimit) w.forceClose();
      }
      if (body_->failed()) w.forceClose();
      if (auto deferred = w.deferred()) {
        // The answer comes from elsewhere; meanwhile the loop watches the
        // connection and this worker is free.
        loop_.post([self = this->shared_from_this(), relay = std::move(relay)] {
          self->afterHandler(nullptr, true, {}, true, relay);
        });
        deferred->handlerReturned(w.mustClose() || !keepAlive);
        return;
      }
      delay = w.delay();
      keep = w.finish(held.get());
    }
    loop_.post([self = this->shared_from_this(), held, keep, delay] { self->afterHandler(held, keep, delay, false); });
  }

  // Loop: sends a response held back by the handler once `delay` has
  // passed, then goes on as after any response. The wait ends early, with
  // nothing sent, when the client leaves or the server stops.
  void sendHeld(std::shared_ptr<std::string> out, bool keep, std::chrono::milliseconds delay) {
    const uint64_t gen = ++gen_;
    timer_.expires_after(delay);
    timer_.async_wait([self = this->shared_from_this(), out, keep, gen](const beast::error_code& e) {
      if (e || self->gen_ != gen) return;
      beast::error_code ig;
      self->lowest().cancel(ig);  // the watch
      self->writeHeld(out, keep);
    });
    watchHeld(gen);
  }

  // Loop: the answer of a deferred reply arrived.
  void sendDeferred(const std::shared_ptr<std::string>& out, bool keep) {
    if (ended_.load()) return;
    // It came before the loop had the connection back: sent once it has.
    if (phase_ != Phase::Held) {
      stash_.emplace(out, keep);
      return;
    }
    beast::error_code ig;
    lowest().cancel(ig);  // the watch
    writeHeld(out, keep && !drainFailed_);
  }

  // Loop: a deferred answer that is streamed is ready: it starts once the
  // loop has the connection back, and owns it from then on.
  void streamDeferred(const std::function<void()>& begin, const std::function<void()>& abort) {
    if (ended_.load()) return abort();
    if (phase_ != Phase::Held) {
      streamStash_.emplace(begin, abort);
      return;
    }
    startDeferredStream(begin);
  }

  void startDeferredStream(const std::function<void()>& begin) {
    phase_ = Phase::Closing;
    ++gen_;
    timer_.cancel();
    beast::error_code ig;
    lowest().cancel(ig);  // the watch
    begin();
  }

  // Loop: while a response is held, a broken connection or a stop ends it
  // (nothing is sent). A client that closed only its sending side still
  // reads: its answer goes out, then the connection closes (the next read
  // of a head finds the end).
  void watchHeld(uint64_t gen) {
    phase_ = Phase::Held;
    lowest().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), gen](const beast::error_code& e) {
      if (e == asio::error::operation_aborted || self->gen_ != gen) return;
      // A request sent ahead waits its turn; the client's end of sending
      // leaves a watch for a reset only; an error (a stop shuts the socket
      // down) ends the wait and the connection.
      char c;
      ssize_t n = ::recv(self->lowest().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (!e && !self->st_->isStopping()) {
        if (n > 0) return;
        if (n == 0) return self->watchReset(gen);
      }
      ++self->gen_;
      self->timer_.cancel();
      self->end();
    });
  }

  // Loop: a client that sends no more is gone only when its connection
  // breaks (a reset, or a shutdown by a stop or a sweep: a client that
  // ended its sending side has no urgent data left to send).
  void watchReset(uint64_t gen) {
    lowest().async_wait(tcp::socket::wait_error, [self = this->shared_from_this(), gen](const beast::error_code& e) {
      if (e == asio::error::operation_aborted || self->gen_ != gen) return;
      ++self->gen_;
      self->timer_.cancel();
      self->end();
    });
  }

  void writeHeld(const std::shared_ptr<std::string>& out, bool keep) {
    const uint64_t gen = ++gen_;
    timer_.expires_after(st_->opts.writeTimeout);
    timer_.async_wait([self = this->shared_from_this(), gen](const beast::error_code& e) {
      if (e || self->gen_ != gen) return;
      beast::error_code ig;
      self->lowest().shutdown(tcp::socket::shutdown_both, ig);
      self->lowest().cancel(ig);
    });
    asio::async_write(sock_, asio::buffer(*out),
                      [self = this->shared_from_this(), out, keep](const beast::error_code& ec, size_t) {
                        ++self->gen_;
                        self->timer_.cancel();
                        if (ec || !keep) return self->end();
                        self->readHead();
                      });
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
                      [self = this->shared_from_this(), out, linger](const beast::error_code& ec, size_t) {
                        beast::error_code ig;
                        if constexpr (!kTls) self->lowest().shutdown(tcp::socket::shutdown_send, ig);
                        if (ec || !linger) return self->end();
                        self->timer_.expires_after(kLingerTime);
                        self->timer_.async_wait([self](const beast::error_code& e) {
                          if (e) return;
                          beast::error_code ig2;
                          self->lowest().cancel(ig2);
                          self->end();
                        });
                        self->dropInput(0);
                      });
  }

  void dropInput(size_t dropped) {
    auto sink = std::make_shared<std::array<char, 16384>>();
    sock_.async_read_some(asio::buffer(*sink),
                          [self = this->shared_from_this(), dropped, sink](const beast::error_code& ec, size_t n) {
                            if (ec || self->ended_.load() || dropped + n >= kLingerBytes) {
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
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard lk(endMu_);
      if (ended_.exchange(true)) return;
      watchers.swap(endWatchers_);
    }
    for (auto& fn : watchers) fn();
    // A streamed deferred answer that never started goes with it.
    if (auto self = this->weak_from_this().lock())
      loop_.post([self] {
        if (auto st = std::exchange(self->streamStash_, std::nullopt)) st->second();
        self->feedDone_ = nullptr;  // it holds the connection
      });
    readAhead_.release();
    st_->forgetFd(id_, false);
    if (!hijacked_) {
      beast::error_code ec;
      lowest().shutdown(tcp::socket::shutdown_send, ec);
      lowest().close(ec);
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
  S sock_;
  asio::steady_timer timer_;
  std::string remote_, peer_;
  std::string forwardedFor_;  // the client a front end of ours named ("ip:port")
  size_t headBytes_ = 0;      // of the request head being read
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Phase phase_ = Phase::Head;
  uint64_t gen_ = 0;
  bool hijacked_ = false;
  std::atomic<bool> ended_{false};
  // The request body (loop reads, handler takes) and its state on the loop.
  std::shared_ptr<LoopBody> body_;
  ReadAheadGrant readAhead_;     // the window this request read ahead of its handler
  bool keepAtMost_ = false;      // the body read keeps no more than it was asked for
  asio::const_buffer fresh_;     // the bytes of the last read, in the loop thread's scratch
  bool expectContinue_ = false;  // the client waits for 100 Continue
  bool bodyLate_ = false;        // the idle deadline cut the last read
  bool drainFailed_ = false;     // the body was left unread: close after the answer
  size_t framing_ = 0;           // body framing taken since the last body byte
  // A body passed on through a Feed: how the connection goes on once it is
  // over (whole or not), and where the feed stands.
  std::function<void(bool)> feedDone_;
  bool feedBusy_ = false, feedReading_ = false, feedStopped_ = false;
  std::optional<std::pair<std::shared_ptr<std::string>, bool>> stash_;  // a deferred answer that came early
  // A streamed deferred answer that came early: how to start it, how to drop it.
  std::optional<std::pair<std::function<void()>, std::function<void()>>> streamStash_;
  std::mutex endMu_;  // ended_ against endWatchers_
  std::vector<std::function<void()>> endWatchers_;
};

// Runs an admitted connection of stream type S.
template <class S>
void runConn(const std::shared_ptr<ServerState>& st, uint64_t id, Loop& loop, S sock, std::string remote,
             std::string peer) {
  std::make_shared<Conn<S>>(st, id, loop, std::move(sock), std::move(remote), std::move(peer))->start();
}

}  // namespace net::detail
