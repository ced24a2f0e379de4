// The terminal attach handler and the attach's life on its event loop.
#include "api/attach/attach.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "api/attach/challenge.hpp"
#include "api/attach/wire_msg.hpp"
#include "api/routes.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/live_connections.hpp"
#include "identity/stores.hpp"
#include "net/event_loop.hpp"
#include "net/loop_websocket.hpp"
#include "net/worker_pool.hpp"
#include "session/control_frames.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/log.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

std::atomic<size_t> gPausing{0};  // attaches waiting out that pause

// At most this much output is joined into one frame: one turn's work.
constexpr size_t kPumpCoalesceBytes = 64u << 10;

// Where the input of an attach goes when the loop cannot finish it at once
// (a console that does not take the bytes, a resize, a submit, a removal):
// one ordered lane per connection, drained on a shared worker that may
// wait. While the lane holds work, later messages join it, so the console
// sees them in the order the client sent them.
constexpr size_t kLanePauseDepth = 64;   // reading from the client pauses here
constexpr size_t kLaneResumeDepth = 16;  // and resumes here

// Lane: one message, handled as a blocking handler would.
void handleBlocking(session::Manager& m, const session::SessionPtr& s, const std::weak_ptr<net::LoopWs>& conn,
                    net::WsMessage& msg) {
  std::string unescaped;
  std::string_view typed;
  if (msg.binary || plainInput(msg.data, unescaped, typed)) {
    s->Write(msg.binary ? std::string_view(msg.data) : typed);
    return;
  }
  auto w = decodeWire(msg.data);
  if (!w) return;
  if (w->Type == "input") {
    s->Write(w->Data);
  } else if (w->Type == "resize") {
    s->Resize(w->Cols, w->Rows);
  } else if (w->Type == "submit") {
    std::string status = s->submitTransaction(w->ID, w->Data);
    // Accepted and duplicate submits are acknowledged by the session once
    // written; refusals are told to every attached client here.
    if (status != "accepted" && status != "duplicate")
      s->broadcastControlReliable(session::submitAckFrame(w->ID, status));
  } else if (w->Type == "close") {
    m.Remove(s->ID);
  } else if (w->Type == "ping") {
    if (auto c = conn.lock()) c->sendText(session::pongFrame());
  }
}

class InputLane : public std::enable_shared_from_this<InputLane> {
 public:
  // `onShort` is posted to the loop when the lane shrinks to the resume depth
  // or empties.
  InputLane(net::Loop& loop, std::function<void()> onShort) : gate_(loop.gate()), onShort_(std::move(onShort)) {}

  // Loop: whether the lane still has work. Only the loop starts the lane,
  // so this is never false while work that was pushed waits.
  bool busy() const { return running_.load(std::memory_order_acquire); }

  // Queues a job; starts draining on a worker when the lane was idle. The
  // lane's length after the push.
  size_t push(std::function<void()> job) {
    size_t depth;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      depth = jobs_.size();
      if (running_.load(std::memory_order_relaxed)) return depth;
      running_.store(true, std::memory_order_relaxed);
    }
    // The lane drains on the shared workers: however many clients type at
    // once, the threads stay within the pool's bound.
    net::WorkerPool::shared().submit([self = shared_from_this()] { self->drain(); });
    return depth;
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> job;
      bool isShort = false;
      {
        std::lock_guard lk(mu_);
        if (jobs_.empty()) {
          running_.store(false, std::memory_order_release);
          isShort = true;
        } else {
          job = std::move(jobs_.front());
          jobs_.pop_front();
          isShort = jobs_.size() == kLaneResumeDepth;
        }
      }
      // The thread may outlive the loop (the manager went meanwhile).
      if (isShort) gate_->post(onShort_);
      if (!job) return;
      try {
        job();
      } catch (const std::exception& e) { util::logf("attach: %s", e.what()); }
    }
  }

  std::shared_ptr<net::LoopGate> gate_;
  std::function<void()> onShort_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> running_{false};  // set under mu_
};

// One attached client on its loop. Owned by its connection's handlers until
// the connection ends; everything else holds it weakly.
class Attach : public std::enable_shared_from_this<Attach> {
 public:
  Attach(session::Manager& m, session::SessionPtr s, std::shared_ptr<net::LoopWs> conn, const AttachTiming& timing)
      : m_(m), s_(std::move(s)), conn_(conn), loop_(conn->loop()), timing_(timing) {}
  ~Attach() { cleanup(); }

  session::OutputQueuePtr q;
  session::ControlQueuePtr ctrl;
  uint64_t live = 0;

  // Ends the connection with a close frame of `code` after what is queued
  // (the first close wins). Any thread.
  void cancel(int code, const std::string& reason) {
    cancelled_.store(true);
    auto c = conn_.lock();
    if (!c) return;
    // A client that lags is told so next, not after the output it could not
    // take.
    if (code == kAttachLaggedCode) c->closeAhead(code, reason);
    else c->close(code, reason);
  }

  // The loop side, once the opening frames are queued.
  void run(const std::shared_ptr<net::LoopWs>& conn) {
    std::weak_ptr<Attach> weak = weak_from_this();
    auto self = shared_from_this();
    lane_ = std::make_shared<InputLane>(loop_, [weak] {
      if (auto a = weak.lock()) a->laneShort();
    });
    conn->start(net::LoopWs::Handlers{
        [self](net::WsMessage& msg) { self->onMessage(msg); },
        [self] { self->cleanup(); },
    });
    // The session wakes the loop when a chunk or a frame arrives; nothing
    // waits in a take().
    outWaker_ = std::make_shared<Waker>(loop_, weak, &Attach::pumpOutput);
    ctlWaker_ = std::make_shared<Waker>(loop_, weak, &Attach::pumpControl);
    q->setNotify([w = outWaker_] { w->wake(); });
    ctrl->setNotify([w = ctlWaker_] { w->wake(); });
    outWaker_->wake();
    ctlWaker_->wake();
    loop_.post([weak] {
      if (auto a = weak.lock()) a->schedulePing();
    });
  }

 private:
  // Posts one pump run to the loop per burst of puts.
  struct Waker : std::enable_shared_from_this<Waker> {
    Waker(net::Loop& l, std::weak_ptr<Attach> t, void (Attach::*f)()) : gate(l.gate()), target(std::move(t)), fn(f) {}
    // Runs under the queue's lock (and the session's): only a post, through
    // the gate since the session may outlive the loop. On the loop itself
    // (the console's reader) the pump runs as soon as the reader lets go of
    // the locks.
    void wake() {
      if (pending.exchange(true)) return;
      gate->soon([self = shared_from_this()] {
        self->pending.store(false);
        if (auto a = self->target.lock()) ((*a).*(self->fn))();
      });
    }
    std::shared_ptr<net::LoopGate> gate;
    std::weak_ptr<Attach> target;
    void (Attach::*fn)();
    std::atomic<bool> pending{false};
  };

  bool lagged() { return q->closed() && s_->Lagged(q); }

  // Loop: the session's output to the client, queued chunks joined into one
  // frame. While a frame is still being written the pump waits for it, and
  // what comes meanwhile joins into the next one: a client that reads fast
  // gets each chunk at once, a flood goes out in few large frames, and a
  // client that does not read costs nothing per chunk. A client that stays
  // behind makes the session end its queue, and then it gets the close code
  // that sends it back through a resume.
  void pumpOutput() {
    if (outputDone_ || cleaned_) return;
    auto c = conn_.lock();
    if (!c || c->closed()) return;
    if (lagged()) {
      outputDone_ = true;
      cancel(kAttachLaggedCode, kAttachLaggedReason);
      return;
    }
    if (c->queuedBytes() > 0) {
      afterWrite(*c);
      return;
    }
    // One frame per turn, of a bounded size: the loop is shared with other
    // sessions, whose keystrokes must not wait behind a flood of this one's
    // output. The chunks are taken in one hold of the queue's lock and
    // joined after it.
    size_t bytes = 0;
    taken_.clear();
    const auto left = q->takeWhile([&](session::Chunk& chunk) {
      if (!taken_.empty() && bytes >= kPumpCoalesceBytes) return false;
      bytes += chunk->size();
      taken_.push_back(std::move(chunk));
      return true;
    });
    if (taken_.empty()) {
      if (left.closed && left.size == 0) {
        outputDone_ = true;
        cancel(net::kWsNormalClosure, "");
      }
      return;
    }
    bool sent;
    if (taken_.size() == 1) {
      // One chunk goes out from the session's own copy, which every client
      // shares: no copy and no allocation per frame.
      sent = c->sendBinaryShared(std::move(taken_.front()));
    } else {
      std::string frame;
      frame.reserve(bytes);
      for (const auto& chunk : taken_) frame += *chunk;
      sent = c->sendBinary(std::move(frame));
    }
    taken_.clear();
    if (!sent) {
      outputDone_ = true;
      cancel(net::kWsNormalClosure, "");
      return;
    }
    if (left.size > 0) afterWrite(*c);
  }

  // Loop: the pump runs again once what is queued on the socket is written.
  void afterWrite(net::LoopWs& c) {
    if (waitingDrain_) return;
    waitingDrain_ = true;
    std::weak_ptr<Attach> weak = weak_from_this();
    c.whenBelow(1, [weak] {
      if (auto a = weak.lock()) {
        a->waitingDrain_ = false;
        a->pumpOutput();
      }
    });
  }

  // Loop: the session's control frames to the client.
  void pumpControl() {
    if (controlDone_ || cleaned_) return;
    auto c = conn_.lock();
    if (!c) return;
    while (auto frame = ctrl->tryTake()) {
      if (!c->sendText(std::move(*frame))) {
        controlDone_ = true;
        cancel(net::kWsNormalClosure, "");
        return;
      }
    }
    if (ctrl->closed() && ctrl->size() == 0) {
      controlDone_ = true;
      cancel(net::kWsNormalClosure, "");
    }
  }

  // Loop: a ping every period; a pong missing past its deadline drops the
  // connection.
  void schedulePing() {
    if (cleaned_) return;
    if (!pingTimer_) pingTimer_ = net::LoopTimer::create(loop_);
    std::weak_ptr<Attach> weak = weak_from_this();
    pingTimer_->after(timing_.pingEvery, [weak](bool fired) {
      auto a = weak.lock();
      if (!fired || !a || a->cleaned_) return;
      auto c = a->conn_.lock();
      if (!c) return;
      c->ping(a->timing_.pongWait, [weak](bool ok) {
        auto a = weak.lock();
        if (!a) return;
        if (ok) {
          a->schedulePing();
          return;
        }
        // A close under way has deadlines of its own: its frame still goes
        // out when the client reads again.
        if (a->cleaned_ || a->cancelled_.exchange(true)) return;
        util::logf("attach: client stopped answering pings; dropped");
        if (auto c = a->conn_.lock()) c->abort();
      });
    });
  }

  // Loop: one message of the client. Input the console takes at once is
  // written here; anything that may wait goes to the lane.
  void onMessage(net::WsMessage& msg) {
    if (laneBusy()) {
      toLane(std::move(msg));
      return;
    }
    std::string_view input;
    std::string unescaped;  // the typed bytes of an input message with escapes
    std::optional<WireMsg> w;
    if (msg.binary) {
      input = msg.data;
    } else if (plainInput(msg.data, unescaped, input)) {
      // A keystroke, read where it stands.
    } else {
      w = decodeWire(msg.data);
      if (!w) return;
      if (w->Type == "input") {
        input = w->Data;
      } else if (w->Type == "ping") {
        if (auto c = conn_.lock()) c->sendText(session::pongFrame());
        return;
      } else if (w->Type == "resize" || w->Type == "submit" || w->Type == "close") {
        toLane(std::move(msg));
        return;
      } else {
        return;
      }
    }
    if (input.empty()) {
      toLane(std::move(msg));
      return;
    }
    const std::optional<size_t> done = s_->writeInputNow(input);
    if (!done) {
      // A line end whose turn must wait for the session: all of it goes
      // to the lane, which may wait.
      laneRun([s = s_, all = std::string(input)] { s->Write(all); });
      return;
    }
    if (*done == input.size()) return;
    // The console did not take it all at once: the rest waits on the lane
    // (bounded there, with the stuck-console replacement of any write).
    laneRun([s = s_, rest = std::string(input.substr(*done))] { s->writeRaw(rest); });
  }

  bool laneBusy() { return lane_->busy(); }

  void toLane(net::WsMessage msg) {
    laneRun([&m = m_, s = s_, conn = conn_, msg = std::move(msg)]() mutable { handleBlocking(m, s, conn, msg); });
  }

  // Loop: queues a job on the lane; pauses reading from the client while
  // the lane is long.
  void laneRun(std::function<void()> job) {
    size_t depth = lane_->push(std::move(job));
    if (depth >= kLanePauseDepth && !readPaused_) {
      if (auto c = conn_.lock()) {
        readPaused_ = true;
        c->pauseReading();
      }
    }
  }

  // Loop: the lane is short again.
  void laneShort() {
    if (!readPaused_) return;
    readPaused_ = false;
    if (auto c = conn_.lock()) c->resumeReading();
  }

  // The connection is over (on the loop), or the attach is dropped with its
  // loop: the session forgets the queues and the revocation list the
  // connection. Once.
  void cleanup() {
    if (cleaned_.exchange(true)) return;
    if (pingTimer_) {
      pingTimer_->cancel();
      pingTimer_.reset();
    }
    if (q) {
      q->setNotify({});
      s_->Detach(q);
    }
    if (ctrl) {
      ctrl->setNotify({});
      s_->DetachCtrl(ctrl);
    }
    cancel(net::kWsNormalClosure, "");
    if (live) identity::liveConnections().remove(live);
  }

  session::Manager& m_;
  session::SessionPtr s_;
  std::weak_ptr<net::LoopWs> conn_;
  net::Loop& loop_;
  const AttachTiming timing_;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<Waker> outWaker_, ctlWaker_;

  // Set on the loop, or by the destructor when the loop is gone.
  std::atomic<bool> cleaned_{false};
  // Loop thread only.
  bool outputDone_ = false;
  bool controlDone_ = false;
  bool waitingDrain_ = false;
  bool readPaused_ = false;
  std::shared_ptr<net::LoopTimer> pingTimer_;
  std::vector<session::Chunk> taken_;  // a pump turn's chunks, room kept

  std::shared_ptr<InputLane> lane_;
};

}  // namespace

size_t attachesPausing() { return gPausing.load(); }

namespace {

// The attach after the grid is settled: the grid, the replay from the
// client's position and the state frames, then the loop takes over.
void finishAttach(const session::SessionPtr& s, const std::shared_ptr<Attach>& att,
                  const std::shared_ptr<net::LoopWs>& conn, session::ResumeQuery resume) {
  auto [gc, gr] = s->Grid();
  if (gc >= 2 && gr >= 2) conn->sendText(session::resizeFrame(gc, gr));

  session::AttachResult res = s->AttachWithMeta(resume.seq, resume.epoch, resume.ok);
  att->q = res.queue;
  // A client that reads what it gets is not let go for what its loop has
  // not sent it yet (many other clients to serve): the console waits.
  s->setKeepsUp(res.queue, conn->peerTakesBytes());
  att->ctrl = s->AttachCtrl();
  if (!res.replay.empty()) conn->sendBinary(std::move(res.replay));
  conn->sendText(session::attachFrame(res.meta));
  if (auto [state, rev] = s->turnStateSnapshot(); !state.empty()) conn->sendText(session::turnFrame(state, rev));
  if (auto rt = s->record().runtime(); !rt.model.empty() || !rt.effort.empty())
    conn->sendText(session::runtimeFrame(rt.model, rt.effort, rt.rev, session::runtimeEpoch()));

  // From here the loop owns the connection, and this thread goes back to
  // the server.
  att->run(conn);
}

}  // namespace

void handleAttach(session::Manager& m, net::ResponseWriter& w, net::Request& r) { handleAttachWith(m, w, r, {}); }

void handleAttachWith(session::Manager& m, net::ResponseWriter& w, net::Request& r, const AttachTiming& timing) {
  const std::string addr = identity::clientIP(r);
  const std::optional<identity::WsToken> authorized = identity::wsAuthorize(w, r);
  if (!authorized) return;
  const identity::WsToken& tok = *authorized;
  std::optional<identity::Device> device = identity::devicesOf(r).Snapshot(tok.token);
  if (device && !device->PubKeyB64.empty()) {
    // The ticket is used up here, whatever happens to this attach later.
    auto [ticketDevice, valid] = consumeTicket(wsTicketFromRequest(r));
    if (!valid || ticketDevice != device->ID) {
      identity::authTarpit(w);
      net::httpError(w, "ticket required", 401);
      return;
    }
  }
  if (device) identity::noteDeviceAccess(r, addr, "connect", *device);

  session::SessionPtr s = m.Get(r.query("id"));
  if (!s) {
    net::httpError(w, "no session", 404);
    return;
  }
  // The client runs on its session's loop, where the console is read: an
  // echo goes from the console to the socket without waking another thread
  // (the emulator parses on a loop of its own, beside both).
  net::LoopPool& pool = m.loops();
  const int slot = s->readerLoop();
  net::Loop& loop = slot >= 0 ? pool.at(size_t(slot)) : pool.next();
  net::WsAcceptOptions opts = wsAcceptOptions(tok.subprotocol);
  opts.closeAnswerWait = timing.closeAnswerWait;
  std::shared_ptr<net::LoopWs> conn = net::wsAcceptOnLoop(loop, w, r, opts);
  if (!conn) return;
  auto att = std::make_shared<Attach>(m, s, conn, timing);

  if (device) {
    std::weak_ptr<Attach> weak = att;
    att->live =
        identity::liveConnections().add(identity::storesOf(r)->devices, device->ID, identity::tokenDigest(tok.token),
                                        [weak](int code, const std::string& why) {
                                          if (auto a = weak.lock()) a->cancel(code, why);
                                        });
    // A revocation between the token check and the registration above
    // would otherwise go unnoticed.
    if (!identity::devicesOf(r).TokenDevice(tok.token))
      att->cancel(identity::kRevokedCloseCode, identity::kRevokedCloseReason);
  }

  conn->sendText(session::stateConnectedFrame());
  auto [qc, qr] = session::wsGridFromQuery(r.query("cols"), r.query("rows"));
  auto resume = session::wsResumeFromQuery(r.query("resumeSeq"), r.query("resumeEpoch"));
  if (qc >= 2 && qr >= 2 && s->Resize(qc, qr) && timing.resizePause.count() > 0) {
    // The pause is a timer on the connection's loop; the attach then goes
    // on on a worker, and this one is free meanwhile.
    ++gPausing;
    auto timer = net::LoopTimer::create(conn->loop());
    timer->after(timing.resizePause, [timer, s, att, conn, resume](bool) {
      net::WorkerPool::shared().submit([s, att, conn, resume] {
        struct Done {
          ~Done() { --gPausing; }
        } done;
        finishAttach(s, att, conn, resume);
      });
    });
    return;
  }
  finishAttach(s, att, conn, resume);
}

}  // namespace api
