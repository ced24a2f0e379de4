// "/api/chat/stream": tells a chat screen when its transcript grew or was
// rewritten. Carries hints only; the client fetches turns from "/api/chat".
//
// After the upgrade the stream runs on a pool loop: the watcher's queue
// wakes it, and it pings the client at a fixed interval.

#include "api/attach/challenge.hpp"
#include "api/chat/chat_routes.hpp"
#include "api/routes.hpp"
#include "api/ws_queue_stream.hpp"
#include "chat/tail_watcher.hpp"
#include "chat/transcript_location.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/live_connections.hpp"
#include "identity/stores.hpp"
#include "net/loop_websocket.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingEvery = 25s;
constexpr auto kPongWait = 10s;

}  // namespace

void handleChatStream(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  handleChatStreamWith(m, w, r, chat::chatTails());
}

void handleChatStreamWith(session::Manager& m, net::ResponseWriter& w, net::Request& r, chat::ChatTails& tails) {
  const std::optional<identity::WsToken> authorized = identity::wsAuthorize(w, r, true);
  if (!authorized) return;
  const identity::WsToken& tok = *authorized;
  std::optional<identity::Device> device = identity::devicesOf(r).Snapshot(tok.token);
  if (device && !device->PubKeyB64.empty()) {
    // A device with a key proves it, as for a terminal attach; the ticket is
    // used up whatever happens next.
    auto [ticketDevice, valid] = consumeTicket(wsTicketFromRequest(r));
    if (!valid || ticketDevice != device->ID) {
      identity::authTarpit(w);
      return net::httpError(w, "ticket required", 401);
    }
  }

  std::string id(util::trimSpace(r.query("id")));
  if (id.empty()) return net::httpError(w, "missing id", 400);
  session::SessionPtr s = m.Get(id);
  if (!s) return net::httpError(w, "no such session", 404);
  chat::transcriptLocation loc = chat::adoptTranscript(m, s);
  if (!loc.found || util::trimSpace(loc.path).empty()) return net::httpError(w, "transcript not ready", 503);

  std::shared_ptr<net::LoopWs> conn = net::wsAcceptOnLoop(m.loops().next(), w, r, wsAcceptOptions(tok.subprotocol));
  if (!conn) return;

  chat::chatTailSubscription sub = tails.subscribe(id, loc.path);
  auto q = sub.queue;

  const uint64_t live = endOnRevocation(identity::storesOf(r)->devices, device, tok.token, conn, [q] { q->close(); });

  ordered_json ready;
  ready["type"] = "ready";
  ready["session_id"] = id;
  conn->sendText(util::jsonEncode(ready));

  WsQueueStream st;
  st.next = [q]() -> std::optional<std::string> {
    auto hint = q->tryTake();
    if (!hint) return std::nullopt;
    ordered_json frame;
    frame["type"] = "hint";
    ordered_json fields = chat::toJSON(*hint);
    for (auto& [k, v] : fields.items()) frame[k] = v;
    return util::jsonEncode(frame);
  };
  // The watcher closes the queue when it is replaced: the stream ends.
  st.drained = [q] { return q->closed() && q->size() == 0; };
  st.setWake = [q](std::function<void()> fn) { q->setNotify(std::move(fn)); };
  st.onEnd = [unsub = sub.unsubscribe, live] {
    unsub();
    if (live) identity::liveConnections().remove(live);
  };
  st.pingEvery = kPingEvery;
  st.pongWait = kPongWait;
  runWsQueueStream(conn, std::move(st));
}

}  // namespace api
