/*
 * Holds the API's route table and turns each row into a chain of handlers on a fresh mux. A call
 * to routes() does the setup around the table, settles which stores it serves, then passes each
 * row through build(), which binds the session manager or fabric store, and guarded(), which adds
 * the access wrappers. One identity store pointer is shared by the wake topics, the "done" hook
 * and the table's routes. The usage writers and file settings sit behind once flags, so a second
 * table does not start or set them again. wsAcceptOptions() stands apart: it turns environment
 * settings into options for a WebSocket upgrade.
 */
#include "api/routes.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "api/attach/attach.hpp"
#include "api/attach/challenge.hpp"
#include "api/audit.hpp"
#include "api/chat/chat_routes.hpp"
#include "api/companion/phone_routes.hpp"
#include "api/companion/trevask_routes.hpp"
#include "api/cors.hpp"
#include "api/events/event_stream_routes.hpp"
#include "api/fabric/fabric_launch.hpp"
#include "api/fabric/fabric_routes.hpp"
#include "api/fabric/gateway_routes.hpp"
#include "api/files/upload.hpp"
#include "api/identity/anomaly.hpp"
#include "api/identity/device_admin.hpp"
#include "api/identity/pair_routes.hpp"
#include "api/mcp/mcp_sources.hpp"
#include "api/mesh/fleet_routes.hpp"
#include "api/mesh/main_device.hpp"
#include "api/ops/capabilities.hpp"
#include "api/ops/diag_route.hpp"
#include "api/ops/harnesses_routes.hpp"
#include "api/ops/health.hpp"
#include "api/runs/agents_api.hpp"
#include "api/sessions/resume_shell_routes.hpp"
#include "api/sessions/session_home_routes.hpp"
#include "api/sessions/sessions_routes.hpp"
#include "api/sessions/shells_routes.hpp"
#include "api/static_web.hpp"
#include "api/usage/usage_routes.hpp"
#include "fabric/fabric_store.hpp"
#include "files/agent_secrets.hpp"
#include "files/git_actions.hpp"
#include "files/git_views.hpp"
#include "files/handlers.hpp"
#include "files/request_auth.hpp"
#include "files/self_urls.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "mesh/discovery.hpp"
#include "mesh/lan_cert.hpp"
#include "notify/cockpit.hpp"
#include "notify/event_routes.hpp"
#include "notify/hook_endpoint.hpp"
#include "notify/wake.hpp"
#include "session/manager.hpp"
#include "usage/insights.hpp"
#include "usage/relay_sample.hpp"
#include "usage/usage.hpp"
#include "usage/usage_doc.hpp"
#include "usage/usage_history.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"

namespace api {

namespace {

using PlainHandler = void (*)(net::ResponseWriter&, net::Request&);
using MgrHandler = void (*)(session::Manager&, net::ResponseWriter&, net::Request&);
using FabricHandler = void (*)(const fabric::fabricStorePtr&, net::ResponseWriter&, net::Request&);
using FabricMgrHandler = void (*)(session::Manager&, const fabric::fabricStorePtr&, net::ResponseWriter&,
                                  net::Request&);

// Who may call a route: anyone, token holders, any origin (the handler
// checks access itself), or token holders from any origin.
enum class Guard { none, token, cors, corsToken };

// One row of the table. A handler that needs the session manager or the
// fabric store is bound to the table's; the guard wraps it, the origin check
// outermost.
struct Route {
  // A view of a string literal, which lives as long as the process; routes() copies it into a
  // std::string when it registers the row.
  std::string_view pattern;
  Guard guard;
  // The handler's own signature picks the alternative, so a row never says what it needs bound. A
  // handler with a fifth signature needs an alternative here and a branch in build().
  std::variant<PlainHandler, MgrHandler, FabricHandler, FabricMgrHandler> handler;
};

// The table's fabric store as each request finds it.
std::function<fabric::fabricStorePtr()> fabricStoreOf(const RouteStores& stores) {
  // The lambda keeps its own copy of the pointer, so a store given to the table stays alive as
  // long as its routes do. When none was given, the process's store is asked for at each call, not
  // while the table is being built.
  return [s = stores.fabric] { return s ? s : fabric::fabricStore(); };
}

// The table's identity stores, watched by its anomaly check.
identity::StoresPtr identityStoresOf(const RouteStores& stores) {
  // The two fallbacks are independent: a table may bring its own identity stores and still be
  // watched by the process's anomaly check, or the other way round.
  return watchedByAnomalyCheck(stores.identity ? stores.identity : identity::processStores(),
                               stores.anomaly ? stores.anomaly : processAnomalyCheck());
}

// A token holder's body, one held back for a 100 Continue too, is read in
// before the handler runs, so no worker waits for a client that sends
// slowly; routes that take more than the read-ahead wait for the rest
// themselves.
net::Handler bodyFirst(net::Handler h) {
  // The closure owns the wrapped handler, and it is not mutable, so each request passes on the
  // same unchanged handler.
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    net::whenBodyArrives(w, r, net::kBodyReadAhead, h);
  };
}

// Wrappers are built from the inside out. For corsToken a request meets corsFleet first, then
// requireToken, then the body wait, then the handler, so the wait is reached only once the token
// check has passed the request on. Rows marked none or cors get no body wait; their handlers deal
// with the body themselves.
net::Handler guarded(const Route& r, net::Handler h) {
  switch (r.guard) {
    case Guard::none: return h;
    case Guard::token: return identity::requireToken(bodyFirst(std::move(h)));
    case Guard::cors: return corsFleet(std::move(h));
    case Guard::corsToken: return corsFleet(identity::requireToken(bodyFirst(std::move(h))));
  }
  // Each enumerator returns above; this line only gives the function a result for a value outside
  // the enum.
  return h;
}

// The table's identity stores go on the request before anything reads it.
net::Handler build(session::Manager& m, const RouteStores& stores, const identity::StoresPtr& identityStores,
                   const Route& r) {
  // Stays empty until one of the four branches below fills it; the guard must not be applied
  // before that.
  net::Handler h;
  // get_if gives null when the variant holds another type, so exactly one branch runs for a row.
  // The row is only read here: the function pointer is copied into the closure.
  if (const auto* f = std::get_if<MgrHandler>(&r.handler)) {
    // The manager is captured by reference, so it must outlive the mux this handler ends up in.
    h = [&m, f = *f](net::ResponseWriter& w, net::Request& q) { f(m, w, q); };
  } else if (const auto* f = std::get_if<FabricHandler>(&r.handler)) {
    // The store is fetched anew for each request, and the pointer returned by store() lives until
    // the handler returns, so the store cannot go away during the call.
    h = [store = fabricStoreOf(stores), f = *f](net::ResponseWriter& w, net::Request& q) { f(store(), w, q); };
  } else if (const auto* f = std::get_if<FabricMgrHandler>(&r.handler)) {
    h = [&m, store = fabricStoreOf(stores), f = *f](net::ResponseWriter& w, net::Request& q) { f(m, store(), w, q); };
  } else {
    // The last alternative is taken without a test. If the variant gained another type without a
    // branch above, std::get would throw here while the table is being built.
    h = std::get<PlainHandler>(r.handler);
  }
  // The stores are the outermost layer, outside the guard, because the token check reads them from
  // the request. For "/api/runtime/build" the order is stores, token check, body wait,
  // handleRuntimeBuild.
  return identity::withStores(identityStores, guarded(r, std::move(h)));
}

// Every API route in registration order; the static web client takes what
// is left at "/".
constexpr Route kRoutes[] = {
    {"/health", Guard::none, handleHealth},
    {"/api/runtime/build", Guard::token, handleRuntimeBuild},
    {"/api/sessions", Guard::token, handleSessions},
    {"/api/flush", Guard::token, handleFlush},
    {"/api/sessions/{id}/home", Guard::corsToken, handleSessionHome},
    {"/api/prefs", Guard::corsToken, handlePrefs},
    {"/api/chat", Guard::corsToken, handleChatView},
    {"/api/chat/tools", Guard::corsToken, handleChatToolRun},
    {"/api/chat/launch-options", Guard::corsToken, handleChatLaunchOptions},
    {"/api/chat/sessions", Guard::corsToken, handleChatSessions},
    {"/api/chat/{id}/messages", Guard::corsToken, handleChatMessage},
    {"/api/chat/{id}/question", Guard::corsToken, handleChatQuestionAnswer},
    {"/api/chat/latency", Guard::corsToken, handleChatLatencyReport},
    {"/api/chat/stream", Guard::cors, handleChatStream},
    {"/api/sessions/rename", Guard::token, handleSessionRename},
    {"/api/sessions/send", Guard::token, handleSessionSend},
    {"/api/sessions/preview", Guard::token, handleSessionPreview},
    {"/api/attach", Guard::none, handleAttach},
    {"/api/upload", Guard::token, handleUpload},
    {"/api/hook", Guard::token, notify::handleHook},
    {"/api/events", Guard::corsToken, notify::handleEvents},
    {"/api/events/stream", Guard::corsToken, handleEventsStream},
    {"/api/events/dismiss", Guard::corsToken, handleDismiss},
    {"/api/active", Guard::corsToken, handleActive},
    {"/api/approve", Guard::corsToken, handleApprove},
    {"/api/cockpit", Guard::corsToken, notify::handleCockpit},
    {"/api/pair/start", Guard::token, handlePairStart},
    {"/pair/device", Guard::none, handlePairDevice},
    {"/api/whoami", Guard::corsToken, handleWhoami},
    {"/api/fleet/broadcast", Guard::corsToken, handleFleetBroadcast},
    {"/api/fleet/main-device", Guard::corsToken, handleFleetMainDevice},
    {"/api/devices", Guard::token, handleDevices},
    {"/api/devices/revoke", Guard::token, handleRevoke},
    {"/api/v1/devices/self/revoke", Guard::token, handleSelfRevoke},
    {"/api/devices/self/revoke", Guard::token, handleSelfRevoke},
    {"/api/devices/trust", Guard::token, handleTrust},
    {"/api/devices/prune", Guard::token, handlePrune},
    {"/api/devices/pubkey", Guard::token, handleDevicePubkey},
    {"/api/wake/topic", Guard::corsToken, notify::handleWakeTopic},
    {"/api/diag", Guard::corsToken, handleDiag},
    {"/api/audit", Guard::token, handleAudit},
    {"/api/audit/export", Guard::token, handleAuditExport},
    {"/api/audit/erase", Guard::token, handleAuditErase},
    {"/api/auth/challenge", Guard::token, handleChallenge},
    {"/api/auth/verify", Guard::token, handleVerify},
    {"/api/shells", Guard::corsToken, handleShells},
    {"/api/hostcaps", Guard::corsToken, handleHostcaps},
    {"/api/v1/capabilities", Guard::corsToken, handleCapabilityManifest},
    {"/api/capabilities", Guard::corsToken, handleCapabilityManifest},
    {"/api/harnesses", Guard::corsToken, handleHarnesses},
    {"/api/harnesses/install", Guard::corsToken, handleHarnessInstall},
    {"/api/harnesses/probe", Guard::corsToken, handleHarnessProbe},
    {"/api/hermes/models", Guard::corsToken, handleHermesModels},
    {"/api/agents/runs", Guard::corsToken, handleAgentRuns},
    {"/api/agents/events", Guard::corsToken, handleAgentEvents},
    {"/api/agents/inspect", Guard::corsToken, handleAgentInspect},
    {"/api/agents/tree", Guard::corsToken, handleAgentTree},
    {"/api/agents/actions", Guard::corsToken, handleAgentActions},
    {"/ws/agents", Guard::none, handleAgentWS},
    {"/api/resume-shell", Guard::corsToken, handleResumeShell},
    {"/api/usage/relay", Guard::token, handleUsageRelay},
    {"/api/usage/transfer", Guard::token, handleUsageTransfer},
    {"/api/v1/fabric/apps", Guard::corsToken, handleFabricApps},
    {"/api/v1/fabric/grants", Guard::corsToken, handleFabricGrants},
    {"/api/v1/fabric/grants/revoke", Guard::corsToken, handleFabricGrantRevoke},
    {"/api/v1/fabric/whoami", Guard::cors, handleFabricWhoami},
    {"/api/v1/fabric/tasks", Guard::cors, handleFabricTasks},
    {"/api/v1/fabric/evidence", Guard::cors, handleFabricEvidence},
    {"/api/v1/fabric/tasks/claim", Guard::corsToken, handleFabricTaskClaim},
    {"/api/v1/fabric/tasks/complete", Guard::corsToken, handleFabricTaskComplete},
    {"/api/v1/fabric/tasks/launch", Guard::corsToken, handleFabricTaskLaunch},
    {"/api/v1/fabric/metrics", Guard::corsToken, handleFabricMetrics},
    {"/api/v1/fabric/tasks/admin", Guard::corsToken, handleFabricTasksAdmin},
    {"/api/v1/fabric/events", Guard::corsToken, handleFabricEvents},
    {"/api/v1/gateway/tasks", Guard::corsToken, handleEcosystemGatewayTasks},
    {"/api/v1/gateway/evidence", Guard::corsToken, handleEcosystemGatewayEvidence},
    {"/api/files/list", Guard::corsToken, files::handleFilesList},
    {"/api/files/stat", Guard::corsToken, files::handleFilesStat},
    {"/api/files/mkdir", Guard::corsToken, files::handleFilesMkdir},
    {"/api/files/manifest", Guard::corsToken, files::handleFilesManifest},
    {"/api/files/get", Guard::cors, files::handleFilesGet},
    {"/api/files/grant", Guard::corsToken, files::handleFilesGrant},
    {"/api/files/grants", Guard::corsToken, files::handleFilesGrants},
    {"/api/files/put", Guard::corsToken, files::handleFilesPut},
    {"/api/files/pull", Guard::corsToken, files::handleFilesPull},
    {"/api/files/pull/status", Guard::corsToken, files::handleFilesPullStatus},
    {"/api/git/repos", Guard::corsToken, files::handleGitRepos},
    {"/api/git/status", Guard::corsToken, files::handleGitStatus},
    {"/api/git/log", Guard::corsToken, files::handleGitLog},
    {"/api/git/branches", Guard::corsToken, files::handleGitBranches},
    {"/api/git/tree", Guard::corsToken, files::handleGitTree},
    {"/api/git/blob", Guard::corsToken, files::handleGitBlob},
    {"/api/diff", Guard::token, files::handleDiff},
    {"/api/v1/git/actions/preview", Guard::corsToken, files::handleGitActionPreview},
    {"/api/v1/git/actions/{id}/approve", Guard::corsToken, files::handleGitActionApprove},
    {"/api/v1/git/actions/{id}/execute", Guard::corsToken, files::handleGitActionExecute},
    {"/api/adbport", Guard::corsToken, handleAdbPort},
    {"/api/device-lease", Guard::corsToken, handleDeviceLease},
    {"/api/ssh/select", Guard::token, handleSSHSelect},
    {"/mcp", Guard::token, handleMCP},
    {"/api/identity/discover", Guard::none, mesh::handleIdentityDiscover},
    {"/api/identity/lan-discover", Guard::none, mesh::handleLANIdentityDiscover},
    {"/api/usage", Guard::token, usage::handleUsage},
    {"/api/usage/history", Guard::token, usage::handleUsageHistory},
    {"/api/usage/insights", Guard::token, usage::handleUsageInsights},
    {"/api/relay/sample", Guard::token, usage::handleRelaySample},
};

// The usage writers load their counter files and run for the life of the
// process; a second pair would write the same files and lose counts.
void startUsageWritersOnce() {
  // The flag is a function static, shared by all tables. Callers that arrive together wait for the
  // first one to finish, and if a start throws, the flag stays unset and the next call tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    usage::startTransferUsageFlusher();
    usage::startRelayHealthFlusher();
  });
}

// Settings the file routes read from the stores and listeners set up here.
void installFileSettingsOnce() {
  // Both settings are callbacks that capture nothing from the table, so the first table's
  // installation serves the later ones as well.
  static std::once_flag once;
  std::call_once(once, [] {
    // The stores kept here may live outside the state folder (each has a
    // setting); the file routes refuse them wherever they are.
    files::setExtraSecretPaths([] {
      // The list is made when the callback runs, not when it is installed, so the paths are those
      // in force at that moment.
      return std::vector<std::string>{identity::identityStorePath(), identity::auditPath(), identity::auditSpillPath(),
                                      fabric::fabricStatePath()};
    });
    // Grants name the LAN listener beside the overlay address; the front end
    // runs it on the channel's LAN port unless it was switched off.
    files::setLanEndpoint([] {
      // Only the exact value "1" switches the LAN side off, and a default endpoint is then
      // returned. With any other value, or none, the address and port are asked for each time the
      // callback runs.
      if (env::get("QUORVEL_BETA_LAN_OFF") == "1") return files::LanEndpoint{};
      return files::LanEndpoint{mesh::lanIPv4(), mesh::lanPort()};
    });
  });
}

}  // namespace

// Apart from the two once-only steps, the setup here runs again for each table. The host hooks are
// in place before the mux is returned, so no request reaches a route ahead of them.
net::Mux routes(session::Manager& m, RouteStores stores) {
  startUsageWritersOnce();
  // Resolved once and then shared: the wake topics, the "done" handler and each route work on the
  // same device registry and audit log. Calling identityStoresOf() per route would wrap the stores
  // with the anomaly check again each time.
  const identity::StoresPtr identityStores = identityStoresOf(stores);
  notify::serveWakeTopics(identityStores->devices);  // this process serves the devices: it wakes them
  installHarnessHost();                              // the harness registry sees this host's tools and shells
  installFileSettingsOnce();
  installFabricDoneHandler(fabricStoreOf(stores), identityStores);  // a "done" hook completes the session's fabric task
  net::Mux mux;
  for (const Route& r : kRoutes) mux.handle(std::string(r.pattern), build(m, stores, identityStores, r));
  registerSuperRoutes(mux, identityStores);
  mux.handle("/", staticWebClient(webrootDir()));
  return mux;
}

// Builds a new value each time and keeps nothing between calls. The caller gives the subprotocol
// because it differs by route, while the other options are the same for every upgrade.
net::WsAcceptOptions wsAcceptOptions(std::string_view subprotocol) {
  net::WsAcceptOptions o;
  o.compression = true;
  o.readLimit = net::kWsDefaultReadLimit;
  // The two settings exclude each other: with the check switched off, the origin patterns are not
  // even read.
  if (env::get("QUORVEL_BETA_WS_INSECURE") == "1") {
    o.insecureSkipVerify = true;
  } else {
    // The trimmed list gets a string of its own, so the pieces split from it do not depend on how
    // long the value returned by env::get lives.
    std::string raw(util::trimSpace(env::get("QUORVEL_BETA_WS_ORIGINS")));
    for (auto& p : util::split(raw, ",")) {
      std::string t(util::trimSpace(p));
      // Blank pieces are dropped, so a stray comma adds no empty pattern: "app.local, ,*.lan"
      // gives "app.local" and "*.lan". An unset variable leaves the pattern list empty.
      if (!t.empty()) o.originPatterns.push_back(t);
    }
  }
  // An empty name means no subprotocol at all; adding it would put an empty entry on the list
  // offered to the client.
  if (!subprotocol.empty()) o.subprotocols.emplace_back(subprotocol);
  return o;
}

}  // namespace api
