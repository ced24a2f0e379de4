#include "api/events/event_stream_routes.hpp"

#include <atomic>
#include <memory>

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/live_connections.hpp"
#include "identity/stores.hpp"
#include "net/event_loop.hpp"
#include "net/reply.hpp"
#include "notify/event.hpp"
#include "notify/event_routes.hpp"
#include "notify/notifier.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/json.hpp"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;
// How often a quiet stream looks whether its client went away.
constexpr std::chrono::milliseconds kGoneCheck{500};
constexpr const char* kNotAdmin = "device admin not permitted for this token";

}  // namespace

std::optional<std::string> approveKeyBytes(std::string_view key) {
  if (key.empty()) return std::string("\r");
  if (key == "\r" || key == "\n" || key == "\x1b" || key == " ") return std::string(key);
  if (key.size() == 1) {
    char c = key[0];
    if (c == 'y' || c == 'n' || c == 'Y' || c == 'N' || (c >= '1' && c <= '9')) return std::string(key);
  }
  if (key == "y\r" || key == "n\r") return std::string(key);
  return std::nullopt;
}

namespace {

// One client's subscription to the notifier, with its registration as a
// live connection of its device (when it came with a device token): given
// up when the feed goes.
struct EventFeed {
  notify::notifier& n;
  notify::Subscription sub;
  std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
  uint64_t live = 0;
  explicit EventFeed(notify::notifier& nn) : n(nn), sub(nn.subscribe()) {}
  ~EventFeed() {
    sub->setNotify({});
    n.unsubscribe(sub);
    if (live) identity::liveConnections().remove(live);
  }
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;
};

std::string sseText(const notify::Event& e) { return "data: " + notify::encodeEvent(e) + "\n\n"; }

// The stream run from the connection's loop: events are sent as the
// notifier queues them, pings on a timer; no thread waits for either.
class LoopFeed : public std::enable_shared_from_this<LoopFeed> {
 public:
  LoopFeed(std::shared_ptr<EventFeed> feed, std::shared_ptr<net::ResponseStream> out, std::chrono::milliseconds ping)
      : feed_(std::move(feed)), out_(std::move(out)), ping_(ping) {}

  // Loop of the stream.
  void start() {
    timer_ = net::LoopTimer::create(out_->loop());
    std::weak_ptr<LoopFeed> weak = shared_from_this();
    net::Loop& loop = out_->loop();
    feed_->sub->setNotify([weak, &loop] {
      loop.post([weak] {
        if (auto f = weak.lock()) f->drain();
      });
    });
    out_->onClosed([self = shared_from_this()] { self->stop(); });
    drain();
    armPing();
  }

 private:
  void drain() {
    if (stopped_) return;
    while (auto e = feed_->sub->tryTake()) {
      if (feed_->revoked->load()) break;
      if (!out_->send(sseText(*e))) return;
    }
    if (feed_->revoked->load() || feed_->sub->closed()) out_->finish();
  }

  void armPing() {
    std::weak_ptr<LoopFeed> weak = shared_from_this();
    timer_->after(ping_, [weak](bool fired) {
      auto f = weak.lock();
      if (!f || !fired || f->stopped_) return;
      f->out_->send(": ping\n\n");
      f->armPing();
    });
  }

  void stop() {
    stopped_ = true;
    if (timer_) timer_->cancel();
    feed_->sub->setNotify({});
  }

  std::shared_ptr<EventFeed> feed_;
  std::shared_ptr<net::ResponseStream> out_;
  std::chrono::milliseconds ping_;
  std::shared_ptr<net::LoopTimer> timer_;
  bool stopped_ = false;
};

}  // namespace

void serveEventsStream(notify::notifier& n, net::ResponseWriter& w, net::Request& r, std::chrono::milliseconds ping) {
  auto feed = std::make_shared<EventFeed>(n);
  auto& sub = feed->sub;
  auto& revoked = feed->revoked;

  // A stream opened with a device token ends when that device loses it,
  // like the terminal attach.
  const std::string token = identity::httpTokenFromRequest(r);
  if (!identity::isOwnerToken(token)) {
    auto device = identity::devicesOf(r).TokenDevice(token);
    if (!device) {
      // Revoked since the token wrapper let the request in.
      net::httpError(w, "unauthorized", 401);
      return;
    }
    std::weak_ptr<notify::EventQueue> weak = sub;
    feed->live = identity::liveConnections().add(identity::storesOf(r)->devices, *device, identity::tokenDigest(token),
                                                 [weak, revoked](int, const std::string&) {
                                                   revoked->store(true);
                                                   if (auto q = weak.lock()) q->close();
                                                 });
    // A revocation between the lookup and the registration would otherwise
    // go unnoticed.
    if (!identity::devicesOf(r).TokenDevice(token)) revoked->store(true);
  }
  if (revoked->load()) {
    net::httpError(w, "unauthorized", 401);
    return;
  }

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Connection", "keep-alive");

  std::string replay;
  for (const auto& e : n.list()) replay += sseText(e);
  replay += ": tarvik-replay-end\n\n";

  // Served from the connection's loop when the server can: the stream then
  // holds no worker for its lifetime.
  if (auto out = w.detachStream()) {
    out->send(std::move(replay));
    auto lf = std::make_shared<LoopFeed>(feed, out, ping);
    out->loop().post([lf] { lf->start(); });
    return;
  }

  w.write(replay);
  w.flush();
  auto nextPing = Clock::now() + ping;
  while (!revoked->load() && !w.clientGone()) {
    auto now = Clock::now();
    if (now >= nextPing) {
      w.write(": ping\n\n");
      w.flush();
      nextPing = now + ping;
      continue;
    }
    auto wait = std::min<Clock::duration>(nextPing - now, kGoneCheck);
    if (auto e = sub->take(wait)) {
      if (revoked->load()) break;
      w.write(sseText(*e));
      w.flush();
    } else if (sub->closed()) {
      break;
    }
  }
}

void serveDismiss(notify::notifier& n, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string id = r.query("id");
  // A device-access alert is answered by deny or trust; letting any token
  // dismiss it would let the device in question hide its own alert.
  if (auto e = n.eventByID(id); e && e->Kind == "device" && !identity::callerMayAdminDevices(r)) {
    net::httpError(w, kNotAdmin, 403);
    return;
  }
  if (!n.resolveID(id)) {
    net::httpError(w, "no such event", 404);
    return;
  }
  net::writeJSON(w, json{{"ok", true}});
}

void serveApprove(notify::notifier& n, session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string id = r.query("id");
  auto bytes = approveKeyBytes(r.query("key"));
  if (!bytes) {
    net::httpError(w, "key not allowed", 400);
    return;
  }
  if (!n.hasPendingApproval(id)) {
    net::httpError(w, "no pending approval for session", 409);
    return;
  }
  session::SessionPtr s = m.Get(id);
  if (!s) {
    net::httpError(w, "no session", 404);
    return;
  }
  // The approval stays open until the key really reached the harness, so a
  // failed write can be answered again.
  if (!s->Write(*bytes)) {
    if (!s->hasLivePTY()) net::httpError(w, "session not live", 409);
    else net::httpError(w, "write failed", 500);
    return;
  }
  n.resolve(id);
  identity::auditOf(r).record("approve", id, identity::clientIP(r));
  ordered_json out;
  out["ok"] = true;
  out["session"] = id;
  net::writeJSON(w, out);
}

void handleEventsStream(net::ResponseWriter& w, net::Request& r) { serveEventsStream(notify::processNotifier(), w, r); }
void handleDismiss(net::ResponseWriter& w, net::Request& r) { serveDismiss(notify::processNotifier(), w, r); }
void handleApprove(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  serveApprove(notify::processNotifier(), m, w, r);
}

}  // namespace api
