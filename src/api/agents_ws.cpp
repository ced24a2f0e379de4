// "/ws/agents": the live stream of agent runs and attention events.
//
// The socket's I/O belongs to the connection's own I/O thread (net::WsConn).
// The handler's thread is the only sender (opening frames, events, pings); a
// reader thread takes and discards what the client sends, so close and pong
// replies are processed, and ends the stream when the client goes.
#include <atomic>
#include <set>
#include <thread>

#include "api/agents_api.hpp"
#include "api/auth.hpp"
#include "api/identity.hpp"
#include "api/live_connections.hpp"
#include "api/routes.hpp"
#include "net/websocket.hpp"
#include "notify/notifier.hpp"
#include "runs/agent_events.hpp"
#include "runs/agent_run.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingEvery = 25s;
constexpr auto kPongWait = 5s;

bool writeAgentWSFrame(net::WsConn& conn, const std::string& type, ordered_json payload) {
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
  const std::optional<WsToken> authorized = wsAuthorize(w, r);
  if (!authorized) return;
  const WsToken& tok = *authorized;
  std::shared_ptr<net::WsConn> conn = net::wsAccept(w, r, wsAcceptOptions(tok.subprotocol));
  if (!conn) return;

  auto& n = notify::processNotifier();
  // Subscribed before the opening frames, so nothing raised meanwhile is
  // lost; what the snapshot already sent is skipped below.
  notify::Subscription q = n.subscribe();

  uint64_t live = 0;
  std::optional<Device> device = idStore().Snapshot(tok.token);
  if (device) {
    std::weak_ptr<net::WsConn> weak = conn;
    live = liveConnections().add(device->ID, tokenDigest(tok.token), [weak, q](int code, const std::string& why) {
      if (auto c = weak.lock()) c->close(code, why);
      q->close();
    });
    if (!idStore().TokenDevice(tok.token)) {
      conn->close(kRevokedCloseCode, kRevokedCloseReason);
      q->close();
    }
  }

  std::set<std::string> sent;
  try {
    writeAgentWSFrame(*conn, "runs", runsPayload(m));
    for (const auto& e : n.snapshot(false)) {
      sent.insert(e.ID);
      writeAgentWSFrame(*conn, "event", eventPayload(e));
    }
  } catch (const std::exception& e) {
    util::logf("agents ws: %s", e.what());
  }

  std::thread reader;
  try {
    reader = std::thread([conn, q] {
      while (conn->read(std::chrono::milliseconds(-1))) {
      }
      q->close();
    });
  } catch (const std::system_error& e) {
    util::logf("agents ws: %s", e.what());
    q->close();
  }

  auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
  for (;;) {
    auto left = nextPing - std::chrono::steady_clock::now();
    if (left <= 0s) {
      if (!conn->ping(kPongWait)) break;
      nextPing = std::chrono::steady_clock::now() + kPingEvery;
      continue;
    }
    auto e = q->take(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!e) {
      if (q->closed() || conn->closed()) break;
      continue;
    }
    if (!sent.empty() && sent.erase(e->ID)) continue;
    try {
      if (!writeAgentWSFrame(*conn, "event", eventPayload(*e))) break;
    } catch (const std::exception& ex) {
      util::logf("agents ws: %s", ex.what());
      break;
    }
  }

  n.unsubscribe(q);
  if (live) liveConnections().remove(live);
  conn->close(net::kWsNormalClosure, "");
  if (reader.joinable()) reader.join();
}

}  // namespace api
