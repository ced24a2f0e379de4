// "/ws/agents": the live stream of agent runs and attention events.
//
// The stream runs on a pool loop after the upgrade: the notifier's queue
// wakes it, and it pings the client at a fixed interval.
#include <set>

#include "api/routes.hpp"
#include "api/runs/agents_api.hpp"
#include "api/ws_queue_stream.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/live_connections.hpp"
#include "identity/stores.hpp"
#include "net/loop_websocket.hpp"
#include "notify/notifier.hpp"
#include "runs/agent_events.hpp"
#include "runs/agent_run.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

constexpr auto kAgentsPingEvery = 25s;
constexpr auto kAgentsPongWait = 5s;

// The payload comes by value, so adding "type" changes only this copy and not the caller's object.
bool writeAgentWSFrame(net::LoopWs& conn, const std::string& type, ordered_json payload) {
  payload["type"] = type;
  return conn.sendText(util::jsonEncode(payload));
}

ordered_json runsPayload(session::Manager& m) {
  ordered_json list = ordered_json::array();
  for (const auto& run : runs::agentRuns(m)) list.push_back(runs::agentRunJSON(run));
  ordered_json o;
  o["runs"] = std::move(list);
  return o;
}

ordered_json eventPayload(const notify::Event& e) {
  ordered_json o;
  o["event"] = runs::agentEventJSON(e);
  return o;
}

}  // namespace

void handleAgentWS(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  // The token is settled before the upgrade because its subprotocol goes into the accept options.
  const std::optional<identity::WsToken> authorized = identity::wsAuthorize(w, r);
  if (!authorized) return;
  const identity::WsToken& tok = *authorized;
  std::shared_ptr<net::LoopWs> conn = net::wsAcceptOnLoop(m.loops().next(), w, r, wsAcceptOptions(tok.subprotocol));
  if (!conn) return;

  auto& n = notify::processNotifier();
  // Subscribed before the opening frames, so nothing raised meanwhile is
  // lost; what the snapshot already sent is skipped below.
  notify::Subscription q = n.subscribe();

  // The callback closes the queue, which lets `drained` below turn true once the remaining events
  // are taken. The returned number is kept for onEnd, where zero means there is no registration to
  // remove.
  const uint64_t live = endOnRevocation(identity::storesOf(r)->devices, identity::devicesOf(r).Snapshot(tok.token),
                                        tok.token, conn, [q] { q->close(); });

  auto sent = std::make_shared<std::set<std::string>>();
  // An exception while the opening frames are built is logged and not passed on, so control still
  // reaches runWsQueueStream with the onEnd that gives back the subscription.
  try {
    writeAgentWSFrame(*conn, "runs", runsPayload(m));
    for (const auto& e : n.snapshot(false)) {
      sent->insert(e.ID);
      writeAgentWSFrame(*conn, "event", eventPayload(e));
    }
  } catch (const std::exception& e) { util::logf("agents ws: %s", e.what()); }

  WsQueueStream st;
  st.next = [q, sent]() -> std::optional<std::string> {
    while (auto e = q->tryTake()) {
      // An event raised between subscribe and snapshot is in both: the snapshot loop sent it and
      // noted its ID, so the queue's copy is dropped here. Erasing the ID on that match shrinks
      // the set, and once it is empty the lookup is skipped.
      if (!sent->empty() && sent->erase(e->ID)) continue;
      ordered_json payload = eventPayload(*e);
      payload["type"] = "event";
      return util::jsonEncode(payload);
    }
    // Nothing queued just now; whether the stream is over is answered by `drained`.
    return std::nullopt;
  };
  // Closed alone is not enough, since events queued before the close would then go unsent.
  st.drained = [q] { return q->closed() && q->size() == 0; };
  st.setWake = [q](std::function<void()> fn) { q->setNotify(std::move(fn)); };
  st.onEnd = [&n, q, live] {
    n.unsubscribe(q);
    if (live) identity::liveConnections().remove(live);
  };
  st.pingEvery = kAgentsPingEvery;
  st.pongWait = kAgentsPongWait;
  runWsQueueStream(conn, std::move(st));
}

}  // namespace api
