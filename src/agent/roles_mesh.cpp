/*
 * Serves the agent over the mesh overlay, and holds a client that tests the same path end to end.
 * The serving role passes its guards, joins the mesh, opens two loopback forwards, picks an API
 * handler and then blocks in the overlay server, with the web app on a thread beside it. The test
 * client joins as a node of its own, creates a session over HTTP, attaches to it by WebSocket and
 * searches the output for an echoed marker.
 */
#include "agent/roles_mesh.hpp"

#include <cstdio>
#include <thread>

#include "agent/channel.hpp"
#include "agent/roles.hpp"
#include "agent/state_upkeep.hpp"
#include "api/identity/anomaly.hpp"
#include "api/routes.hpp"
#include "identity/stores.hpp"
#include "mesh/discovery.hpp"
#include "mesh/loopback_forward.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_serve.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh/mesh_up.hpp"
#include "mesh/phone_leases.hpp"
#include "mesh/phone_ssh_key.hpp"
#include "net/http_client.hpp"
#include "net/mux.hpp"
#include "net/reverse_proxy.hpp"
#include "net/websocket.hpp"
#include "notify/client_token.hpp"
#include "usage/usage_cache.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/thread_guard.hpp"

namespace agent {
namespace {
void line(const std::string& s) { say(s + "\n"); }
}  // namespace

int runMeshServe(session::Manager& m, const std::string& authKey) {
  assertChannelConsistent("mesh-serve");
  // Stays in scope until the role ends. A second instance returns 0, so its caller does not take
  // it for a failure.
  auto guard = mesh::singleInstanceGuard();
  if (!guard) {
    line("MESH-SERVE already running (guard held) — exiting");
    return 0;
  }
  prepareStateFolder();
  std::string node = mesh::nodeHostname();
  // Checked before meshUp, so a refused profile never joins. Status 3 tells this refusal from the
  // 1 of a failed join.
  if (auto s = mesh::checkMeshTenant(mesh::stateDir(node)); !s) {
    say("MESH-TENANT-GUARD: " + s.error() + "\n", stderr);
    say("Refusing to start on a mesh the paired phone cannot see; re-pair or repair the saved profile.\n", stderr);
    return 3;
  }
  auto up = mesh::meshUp(node, authKey);
  if (!up) return 1;

  if (auto key = mesh::ensurePhoneSSHClientKey(); !key) line("TARVIK-SSH-KEY disabled: " + key.error());
  else line("TARVIK-SSH-KEY: " + *key);
  // Borrowed from `up`, which owns the node and stays in scope while the last call blocks; the
  // forwards dial through this pointer.
  mesh::MeshNode* overlay = up->node.get();
  mesh::DialMap dial = [overlay](const std::string& target) { return overlay->dialAddr(target); };
  // The target is a function that looks it up with the time of the call, not an address fixed at
  // startup. A forward that cannot start is only logged, and the role goes on without it.
  auto adb = mesh::startLoopbackForward(
      util::adbForwardAddr(), [] { return mesh::currentAdbTarget(util::now()); }, dial);
  line(adb ? "ADB-LOCAL-FORWARD: " + util::adbForwardAddr() : "ADB-LOCAL-FORWARD disabled: " + adb.error());
  std::string sshAddr = util::isDevChannel() ? "127.0.0.1:19022" : "127.0.0.1:18022";
  auto ssh = mesh::startLoopbackForward(
      sshAddr, [] { return mesh::currentSSHDeviceTarget(util::now()); }, dial);
  line(ssh ? "TARVIK-SSH-FORWARD: " + sshAddr : "TARVIK-SSH-FORWARD disabled: " + ssh.error());

  std::string port = mesh::meshAPIPort();
  line("AGENT-IP: " + up->ip);

  net::Handler api;
  std::string backend = resolveSessiond();
  // Declared outside the branch so that the mux lives as long as the function, since its handler
  // may refer back to it.
  std::optional<net::Mux> mux;
  if (!backend.empty()) {
    line("PTYD-OVER-MESH proxying -> sessiond " + backend);
    api = proxyHandler(backend);
  } else {
    mux.emplace(api::routes(
        m, {.fabric = nullptr, .identity = identity::processStores(), .anomaly = api::processAnomalyCheck()}));
    api = mux->handler();
    usage::startUsageSeed();  // the saved usage cache, read before the first request needs it
  }
  net::Handler web = net::reverseProxy(mesh::kWebAppTarget);
  mesh::LinePrinter out = [](const std::string& s) { line(s); };
  std::string webAddr = up->node->listenAddr(mesh::kWebAppPort);
  // The thread is detached, so it captures copies and depends on no local of this function. An
  // exception from the web app is printed here and leaves the API running.
  std::thread(util::guarded("mesh web app", [webAddr, ip = up->ip, web, out] {
    try {
      mesh::serveWebAppForever(webAddr, ip, web, out);
    } catch (const std::exception& e) { out(std::string("KINOVAR-SERVE-RETURNED: ") + e.what()); }
  })).detach();
  // Blocks for good, so everything else has to be started before it.
  mesh::serveOverlayForever(up->node->listenAddr(std::stoi(port)), port, mesh::meshRouter(api, web), out);
}

int runMeshTest(const std::string& authKey, const std::string& agentIP) {
  mesh::MeshUpOptions opts;
  opts.saveAddress = false;  // discovery keeps naming this host's own node
  auto up = mesh::meshUp("quorvel-client-test", authKey, opts);
  if (!up) return 1;
  line("CLIENT-IP: " + up->ip);
  std::string token = notify::clientToken();
  std::string target = up->node->dialAddr(agentIP + ":" + mesh::meshAPIPort());

  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + target + "/api/sessions";
  req.body = R"({"Shell":"cmd","Cols":120,"Rows":30})";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + token);
  req.timeout = std::chrono::seconds(25);
  auto res = net::httpDo(req);
  if (!res) {
    line("CREATE-FAIL: " + res.error());
    return 1;
  }
  std::string id;
  if (auto doc = util::jsonDecodeFirst(res->body); doc && doc->is_object()) {
    try {
      id = util::jstr(*doc, "id").value_or("");
    } catch (const util::JsonTypeError&) {}
  }
  line("SESSION: " + id);

  net::WsDialOptions wo;
  // The token travels as a subprotocol name here, not in an Authorization header as in the POST
  // above.
  wo.subprotocols = {"quorvel-token." + token};
  wo.timeout = std::chrono::seconds(30);
  auto ws = net::wsDial("ws://" + target + "/api/attach?id=" + id, wo);
  if (!ws) {
    line("WS-DIAL-FAIL: " + ws.error());
    return 1;
  }
  (*ws)->sendText(R"({"type":"input","data":"echo QUORVEL-FULLSTACK-OK\r\n"})");
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Collects for the full four seconds even when the marker came early. A read begun at 3.9 s may
  // still wait its 800 ms, so the loop can end near 4.7 s.
  while (std::chrono::steady_clock::now() < end) {
    auto msg = (*ws)->read(std::chrono::milliseconds(800));
    if (msg && msg->binary) got += msg->data;
  }
  // Searches the joined output, so a marker split over two messages is still found.
  bool seen = got.find("QUORVEL-FULLSTACK-OK") != std::string::npos;
  line("CLIENT-GOT outLen=" + std::to_string(got.size()) + " markerSeen=" + (seen ? "true" : "false"));
  if (!seen) {
    line("FULLSTACK-FAIL");
    return 1;
  }
  // The agent here is the Linux build: say so rather than name another.
  line("FULLSTACK-PASS (mesh client -> overlay -> Linux agent ptyd -> real shell)");
  (*ws)->close(net::kWsNormalClosure);
  up->node->close();
  return 0;
}

}  // namespace agent
