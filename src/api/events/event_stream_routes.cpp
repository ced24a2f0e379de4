#include "api/events/event_stream_routes.hpp"

#include <atomic>
#include <memory>

#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/identity/identity.hpp"
#include "api/identity/live_connections.hpp"
#include "net/reply.hpp"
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

void serveEventsStream(notify::notifier& n, net::ResponseWriter& w, net::Request& r, std::chrono::milliseconds ping) {
  notify::Subscription sub = n.subscribe();
  struct Unsub {
    notify::notifier& n;
    notify::Subscription q;
    ~Unsub() { n.unsubscribe(q); }
  } unsub{n, sub};

  // A stream opened with a device token ends when that device loses it,
  // like the terminal attach.
  auto revoked = std::make_shared<std::atomic<bool>>(false);
  uint64_t live = 0;
  const std::string token = httpTokenFromRequest(r);
  if (!isOwnerToken(token)) {
    auto device = idStore().TokenDevice(token);
    if (!device) {
      // Revoked since the token wrapper let the request in.
      net::httpError(w, "unauthorized", 401);
      return;
    }
    std::weak_ptr<notify::EventQueue> weak = sub;
    live = liveConnections().add(*device, tokenDigest(token), [weak, revoked](int, const std::string&) {
      revoked->store(true);
      if (auto q = weak.lock()) q->close();
    });
    // A revocation between the lookup and the registration would otherwise
    // go unnoticed.
    if (!idStore().TokenDevice(token)) revoked->store(true);
  }
  struct Unlive {
    uint64_t h;
    ~Unlive() {
      if (h) liveConnections().remove(h);
    }
  } unlive{live};
  if (revoked->load()) {
    net::httpError(w, "unauthorized", 401);
    return;
  }

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Connection", "keep-alive");

  for (const auto& e : n.list()) notify::writeSSE(w, e);
  w.write(": tarvik-replay-end\n\n");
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
      notify::writeSSE(w, *e);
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
  if (auto e = n.eventByID(id); e && e->Kind == "device" && !callerMayAdminDevices(r)) {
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
    if (!s->hasLivePTY())
      net::httpError(w, "session not live", 409);
    else
      net::httpError(w, "write failed", 500);
    return;
  }
  n.resolve(id);
  audit("approve", id, clientIP(r));
  ordered_json out;
  out["ok"] = true;
  out["session"] = id;
  net::writeJSON(w, out);
}

void handleEventsStream(net::ResponseWriter& w, net::Request& r) {
  serveEventsStream(notify::processNotifier(), w, r);
}
void handleDismiss(net::ResponseWriter& w, net::Request& r) { serveDismiss(notify::processNotifier(), w, r); }
void handleApprove(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  serveApprove(notify::processNotifier(), m, w, r);
}

}  // namespace api
