// "/api/chat/stream": tells a chat screen when its transcript grew or was
// rewritten. Carries hints only; the client fetches turns from "/api/chat".
//
// The handler's thread is the only writer (ready, hints, pings); a reader
// thread takes and discards what the client sends, so close and pong frames
// are processed, and ends the stream when the client goes.
#include <thread>

#include "api/auth.hpp"
#include "api/challenge.hpp"
#include "api/chat_routes.hpp"
#include "api/identity.hpp"
#include "api/live_connections.hpp"
#include "api/routes.hpp"
#include "chat/tail_watcher.hpp"
#include "chat/transcript_location.hpp"
#include "net/websocket.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingEvery = 25s;
constexpr auto kPongWait = 10s;
constexpr auto kWriteWait = 10s;

bool sendFrame(net::WsConn& conn, const ordered_json& frame) {
  return conn.sendWait(net::WsMessage{false, util::jsonEncode(frame)}, kWriteWait);
}

}  // namespace

void handleChatStream(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  const std::optional<WsToken> authorized = wsAuthorize(w, r, true);
  if (!authorized) return;
  const WsToken& tok = *authorized;
  std::optional<Device> device = idStore().Snapshot(tok.token);
  if (device && !device->PubKeyB64.empty()) {
    // A device with a key proves it, as for a terminal attach; the ticket is
    // used up whatever happens next.
    auto [ticketDevice, valid] = consumeTicket(wsTicketFromRequest(r));
    if (!valid || ticketDevice != device->ID) {
      authTarpit();
      return net::httpError(w, "ticket required", 401);
    }
  }

  std::string id(util::trimSpace(r.query("id")));
  if (id.empty()) return net::httpError(w, "missing id", 400);
  session::SessionPtr s = m.Get(id);
  if (!s) return net::httpError(w, "no such session", 404);
  chat::transcriptLocation loc = chat::adoptTranscript(m, s);
  if (!loc.found || util::trimSpace(loc.path).empty()) return net::httpError(w, "transcript not ready", 503);

  std::shared_ptr<net::WsConn> conn = net::wsAccept(w, r, wsAcceptOptions(tok.subprotocol));
  if (!conn) return;

  chat::chatTailSubscription sub = chat::chatTailSubscribe(id, loc.path);
  auto q = sub.queue;

  uint64_t live = 0;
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

  // The reader ends the stream by closing the queue the writer waits on;
  // the watcher's later offers to a closed queue are simply refused.
  std::thread reader;
  try {
    reader = std::thread(util::guarded("chat stream reader", [conn, q] {
      while (conn->read(std::chrono::milliseconds(-1))) {
      }
      q->close();
    }));
  } catch (const std::system_error& e) {
    util::logf("chat stream: %s", e.what());
    q->close();
  }

  try {
    ordered_json ready;
    ready["type"] = "ready";
    ready["session_id"] = id;
    bool alive = sendFrame(*conn, ready);
    auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
    while (alive) {
      auto left = nextPing - std::chrono::steady_clock::now();
      if (left <= 0s) {
        alive = conn->ping(kPongWait);
        nextPing = std::chrono::steady_clock::now() + kPingEvery;
        continue;
      }
      auto hint = q->take(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!hint) {
        alive = !q->closed() && !conn->closed();
        continue;
      }
      ordered_json frame;
      frame["type"] = "hint";
      ordered_json fields = chat::toJSON(*hint);
      for (auto& [k, v] : fields.items()) frame[k] = v;
      alive = sendFrame(*conn, frame);
    }
  } catch (const std::exception& e) {
    util::logf("chat stream: %s", e.what());
  }

  sub.unsubscribe();
  if (live) liveConnections().remove(live);
  conn->close(net::kWsNormalClosure, "");
  if (reader.joinable()) reader.join();
}

}  // namespace api
