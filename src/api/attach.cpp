// The terminal attach handler and its per-connection workers.
#include "api/attach.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "api/anomaly.hpp"
#include "api/auth.hpp"
#include "api/challenge.hpp"
#include "api/identity.hpp"
#include "api/live_connections.hpp"
#include "api/routes.hpp"
#include "net/websocket.hpp"
#include "session/control_frames.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> gPingEveryMs{10'000};
std::atomic<int64_t> gPongWaitMs{10'000};

// Outbound bytes above which the output pump waits for the socket: the
// session's own 256-chunk queue then takes up the slack, and a client that
// cannot keep up is ended (kAttachLaggedCode) instead of buffering without
// bound here.
constexpr size_t kPumpHighWater = 1u << 20;
constexpr size_t kPumpCoalesceBytes = 256u << 10;  // at most this much joined into one frame

// One message of the client, decoded leniently: keys without regard to case,
// unknown keys ignored, a wrong type or an out-of-range grid value refuses
// the whole message.
struct wireMsg {
  std::string Type;
  std::string ID;
  std::string Data;
  int16_t Cols = 0;
  int16_t Rows = 0;
};

std::optional<wireMsg> decodeWire(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  wireMsg m;
  auto str = [&](std::string_view key, std::string& out) {
    const json* f = util::jfield(v, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  auto i16 = [&](std::string_view key, int16_t& out) {
    const json* f = util::jfield(v, key);
    if (!f || f->is_null()) return true;
    if (!f->is_number_integer()) return false;
    if (f->is_number_unsigned()) {
      auto u = f->get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int16_t>::max())) return false;
      out = int16_t(u);
      return true;
    }
    auto n = f->get<int64_t>();
    if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max()) return false;
    out = int16_t(n);
    return true;
  };
  if (!str("type", m.Type) || !str("id", m.ID) || !str("data", m.Data) || !i16("cols", m.Cols) ||
      !i16("rows", m.Rows))
    return std::nullopt;
  return m;
}

// The one stop signal of a connection's workers.
class AttachContext {
 public:
  explicit AttachContext(std::shared_ptr<net::WsConn> conn) : conn_(std::move(conn)) {}

  // Ends the connection with a close frame of `code` (the first cancel's code
  // wins) and wakes every worker.
  void cancel(int code, const std::string& reason) {
    mark();
    conn_->close(code, reason);
  }
  // Ends the connection at once, for a peer that no longer answers.
  void abort() {
    mark();
    conn_->abort();
  }
  bool cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  // Waits `d` or until cancelled; true when cancelled.
  bool waitCancelled(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return cancelled_; });
  }

 private:
  void mark() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  std::shared_ptr<net::WsConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

void outputPump(const session::SessionPtr& s, const session::OutputQueuePtr& q,
                const std::shared_ptr<net::WsConn>& conn, const std::shared_ptr<AttachContext>& ctx) {
  auto lagged = [&] { return q->closed() && s->Lagged(q); };
  while (auto chunk = q->take()) {
    // Let the socket catch up before queuing more. A client that stays
    // behind makes the session end its queue; then it gets the close code
    // that sends it back through a resume, without waiting here for bytes it
    // would receive again anyway.
    while (conn->queuedBytes() >= kPumpHighWater) {
      if (lagged()) {
        ctx->cancel(kAttachLaggedCode, kAttachLaggedReason);
        return;
      }
      if (conn->closed() || ctx->waitCancelled(1ms)) return;
    }
    // Chunks that queued up meanwhile go out with this one as one frame:
    // one wake-up of the I/O thread per burst, not one per chunk.
    std::string joined;
    const std::string* frame = &**chunk;
    while (frame->size() < kPumpCoalesceBytes) {
      auto more = q->tryTake();
      if (!more) break;
      if (frame != &joined) {
        joined = *frame;
        frame = &joined;
      }
      joined += **more;
    }
    if (!conn->sendBinary(*frame)) {
      ctx->cancel(net::kWsNormalClosure, "");
      return;
    }
  }
  if (lagged())
    ctx->cancel(kAttachLaggedCode, kAttachLaggedReason);
  else
    ctx->cancel(net::kWsNormalClosure, "");
}

void controlPump(const session::ControlQueuePtr& q, const std::shared_ptr<net::WsConn>& conn,
                 const std::shared_ptr<AttachContext>& ctx) {
  while (auto frame = q->take()) {
    if (!conn->sendText(std::move(*frame))) break;
  }
  ctx->cancel(net::kWsNormalClosure, "");
}

void pinger(const std::shared_ptr<net::WsConn>& conn, const std::shared_ptr<AttachContext>& ctx) {
  for (;;) {
    if (ctx->waitCancelled(std::chrono::milliseconds(gPingEveryMs.load()))) return;
    if (!conn->ping(std::chrono::milliseconds(gPongWaitMs.load()))) {
      if (!ctx->cancelled()) util::logf("attach: client stopped answering pings; dropped");
      ctx->abort();
      return;
    }
  }
}

void handleMessage(session::Manager& m, const session::SessionPtr& s, net::WsConn& conn, net::WsMessage& msg) {
  if (msg.binary) {
    s->Write(msg.data);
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
    conn.sendText(session::pongFrame());
  }
}

}  // namespace

void setAttachPingForTest(std::chrono::milliseconds every, std::chrono::milliseconds wait) {
  gPingEveryMs = every.count();
  gPongWaitMs = wait.count();
}

void handleAttach(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  const std::string addr = clientIP(r);
  if (authLocked(addr)) {
    net::httpError(w, "too many attempts", 429);
    return;
  }
  const WsToken tok = wsTokenFromRequest(r);
  const bool ok = tokenOK(tok.token);
  authRecord(addr, ok);
  if (!ok) {
    authTarpit();
    net::httpError(w, "unauthorized", 401);
    return;
  }
  std::optional<Device> device = idStore().Snapshot(tok.token);
  if (device && !device->PubKeyB64.empty()) {
    // The ticket is used up here, whatever happens to this attach later.
    auto [ticketDevice, valid] = consumeTicket(wsTicketFromRequest(r));
    if (!valid || ticketDevice != device->ID) {
      authTarpit();
      net::httpError(w, "ticket required", 401);
      return;
    }
  }
  if (device) startAnomalyCheck(addr, "connect", *device);

  session::SessionPtr s = m.Get(r.query("id"));
  if (!s) {
    net::httpError(w, "no session", 404);
    return;
  }
  std::shared_ptr<net::WsConn> conn = net::wsAccept(w, r, wsAcceptOptions(tok.subprotocol));
  if (!conn) return;
  auto ctx = std::make_shared<AttachContext>(conn);

  uint64_t live = 0;
  if (device) {
    std::weak_ptr<AttachContext> weak = ctx;
    live = liveConnections().add(device->ID, tokenDigest(tok.token), [weak](int code, const std::string& why) {
      if (auto c = weak.lock()) c->cancel(code, why);
    });
    // A revocation between the token check and the registration above
    // would otherwise go unnoticed.
    if (!idStore().TokenDevice(tok.token)) ctx->cancel(kRevokedCloseCode, kRevokedCloseReason);
  }

  conn->sendText(session::stateConnectedFrame());
  auto [qc, qr] = session::wsGridFromQuery(r.query("cols"), r.query("rows"));
  if (qc >= 2 && qr >= 2 && s->Resize(qc, qr)) std::this_thread::sleep_for(100ms);
  auto [gc, gr] = s->Grid();
  if (gc >= 2 && gr >= 2) conn->sendText(session::resizeFrame(gc, gr));

  auto resume = session::wsResumeFromQuery(r.query("resumeSeq"), r.query("resumeEpoch"));
  session::AttachResult att = s->AttachWithMeta(resume.seq, resume.epoch, resume.ok);
  session::ControlQueuePtr ctrl = s->AttachCtrl();
  if (!att.replay.empty()) conn->sendBinary(std::move(att.replay));
  conn->sendText(session::attachFrame(att.meta));
  if (auto [state, rev] = s->turnStateSnapshot(); !state.empty()) conn->sendText(session::turnFrame(state, rev));
  if (auto [model, effort, rev] = s->runtimeStateSnapshot(); !model.empty() || !effort.empty())
    conn->sendText(session::runtimeFrame(model, effort, rev, session::runtimeEpoch()));

  std::thread out, ctl, ping;
  try {
    out = std::thread(util::guarded("attach output", outputPump), s, att.queue, conn, ctx);
    ctl = std::thread(util::guarded("attach control", controlPump), ctrl, conn, ctx);
    ping = std::thread(util::guarded("attach ping", pinger), conn, ctx);
  } catch (const std::system_error& e) {
    util::logf("attach: %s", e.what());
    ctx->cancel(net::kWsGoingAway, "");
  }

  while (auto msg = conn->read(std::chrono::milliseconds(-1))) {
    try {
      handleMessage(m, s, *conn, *msg);
    } catch (const std::exception& e) {
      util::logf("attach: %s", e.what());
    }
  }

  s->Detach(att.queue);
  s->DetachCtrl(ctrl);
  ctx->cancel(net::kWsNormalClosure, "");
  if (live) liveConnections().remove(live);
  for (auto* t : {&out, &ctl, &ping})
    if (t->joinable()) t->join();
}

}  // namespace api
