#include "api/routes.hpp"

#include <mutex>

#include "api/runs/agents_api.hpp"
#include "api/attach/attach.hpp"
#include "api/chat/chat_routes.hpp"
#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/ops/capabilities.hpp"
#include "api/attach/challenge.hpp"
#include "api/cors.hpp"
#include "api/identity/device_admin.hpp"
#include "api/ops/diag_route.hpp"
#include "api/events/event_stream_routes.hpp"
#include "api/fabric/fabric_launch.hpp"
#include "api/fabric/fabric_routes.hpp"
#include "api/fabric/gateway_routes.hpp"
#include "api/ops/harnesses_routes.hpp"
#include "api/ops/health.hpp"
#include "api/identity/identity.hpp"
#include "api/mesh/fleet_routes.hpp"
#include "api/mesh/main_device.hpp"
#include "api/mcp/mcp_sources.hpp"
#include "api/identity/pair_routes.hpp"
#include "api/companion/phone_routes.hpp"
#include "api/sessions/resume_shell_routes.hpp"
#include "api/sessions/session_home_routes.hpp"
#include "api/sessions/shells_routes.hpp"
#include "api/static_web.hpp"
#include "api/companion/trevask_routes.hpp"
#include "api/sessions/sessions_routes.hpp"
#include "api/files/upload.hpp"
#include "api/usage/usage_routes.hpp"
#include "api/identity/wake_devices.hpp"
#include "fabric/fabric_store.hpp"
#include "files/agent_secrets.hpp"
#include "files/git_actions.hpp"
#include "files/git_views.hpp"
#include "files/handlers.hpp"
#include "files/request_auth.hpp"
#include "files/self_urls.hpp"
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

using MgrHandler = void (*)(session::Manager&, net::ResponseWriter&, net::Request&);

net::Handler bound(session::Manager& m, MgrHandler f) {
  return [&m, f](net::ResponseWriter& w, net::Request& r) { f(m, w, r); };
}
net::Handler token(net::Handler h) { return requireToken(std::move(h)); }
net::Handler cors(net::Handler h) { return corsFleet(std::move(h)); }
net::Handler corsToken(net::Handler h) { return corsFleet(requireToken(std::move(h))); }

// The usage writers load their counter files and run for the life of the
// process; a second pair would write the same files and lose counts.
void startUsageWritersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usage::startTransferUsageFlusher();
    usage::startRelayHealthFlusher();
  });
}

// The download route checks tokens itself (it also takes grants); it does
// so through the same steps as the token wrapper.
void installFileAuthOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    files::RequestAuth a;
    a.checkToken = [](net::ResponseWriter& w, net::Request& r) {
      bool passed = false;
      requireToken([&passed](net::ResponseWriter&, net::Request&) { passed = true; })(w, r);
      return passed;
    };
    a.deviceOf = [](const net::Request& r) {
      std::string tok = httpTokenFromRequest(r);
      if (tok.empty()) return std::string();
      return idStore().TokenDevice(tok).value_or("");
    };
    a.tokenOf = [](const net::Request& r) { return httpTokenFromRequest(r); };
    a.audit = [](const net::Request& r, const std::string& action, const std::string& detail) {
      audit(action, detail, clientIP(r));
    };
    files::setRequestAuth(std::move(a));
    // The stores kept here may live outside the state folder (each has a
    // setting); the file routes refuse them wherever they are.
    files::setExtraSecretPaths([] {
      return std::vector<std::string>{identityStorePath(), auditPath(), auditSpillPath(), fabric::fabricStatePath()};
    });
    // Grants name the LAN listener beside the overlay address; the front end
    // runs it on the channel's LAN port unless it was switched off.
    files::setLanEndpoint([] {
      if (env::get("QUORVEL_BETA_LAN_OFF") == "1") return files::LanEndpoint{};
      return files::LanEndpoint{mesh::lanIPv4(), mesh::lanPort()};
    });
  });
}

}  // namespace

net::Mux routes(session::Manager& m) {
  startUsageWritersOnce();
  installWakeDevices();  // the wake push reads topics from this registry
  installHarnessHost();  // the harness registry sees this host's tools and shells
  installFileAuthOnce();
  installFabricDoneHandler();  // a "done" hook completes the session's fabric task
  net::Mux mux;
  mux.handle("/health", bound(m, handleHealth));
  mux.handle("/api/runtime/build", token(handleRuntimeBuild));
  mux.handle("/api/sessions", token(bound(m, handleSessions)));
  mux.handle("/api/flush", token(bound(m, handleFlush)));
  mux.handle("/api/sessions/{id}/home", corsToken(bound(m, handleSessionHome)));
  mux.handle("/api/prefs", corsToken(handlePrefs));
  mux.handle("/api/chat", corsToken(bound(m, handleChatView)));
  mux.handle("/api/chat/tools", corsToken(bound(m, handleChatToolRun)));
  mux.handle("/api/chat/launch-options", corsToken(bound(m, handleChatLaunchOptions)));
  mux.handle("/api/chat/sessions", corsToken(bound(m, handleChatSessions)));
  mux.handle("/api/chat/{id}/messages", corsToken(bound(m, handleChatMessage)));
  mux.handle("/api/chat/{id}/question", corsToken(bound(m, handleChatQuestionAnswer)));
  mux.handle("/api/chat/latency", corsToken(handleChatLatencyReport));
  mux.handle("/api/chat/stream", cors(bound(m, handleChatStream)));
  mux.handle("/api/sessions/rename", token(bound(m, handleSessionRename)));
  mux.handle("/api/sessions/send", token(bound(m, handleSessionSend)));
  mux.handle("/api/sessions/preview", token(bound(m, handleSessionPreview)));
  mux.handle("/api/attach", bound(m, handleAttach));
  mux.handle("/api/upload", token(handleUpload));
  mux.handle("/api/hook", token(bound(m, notify::handleHook)));
  mux.handle("/api/events", corsToken(notify::handleEvents));
  mux.handle("/api/events/stream", corsToken(handleEventsStream));
  mux.handle("/api/events/dismiss", corsToken(handleDismiss));
  mux.handle("/api/active", corsToken(bound(m, handleActive)));
  mux.handle("/api/approve", corsToken(bound(m, handleApprove)));
  mux.handle("/api/cockpit", corsToken(bound(m, notify::handleCockpit)));
  mux.handle("/api/pair/start", token(handlePairStart));
  mux.handle("/pair/device", handlePairDevice);
  mux.handle("/api/whoami", corsToken(bound(m, handleWhoami)));
  mux.handle("/api/fleet/broadcast", corsToken(bound(m, handleFleetBroadcast)));
  mux.handle("/api/fleet/main-device", corsToken(handleFleetMainDevice));
  mux.handle("/api/devices", token(handleDevices));
  mux.handle("/api/devices/revoke", token(handleRevoke));
  mux.handle("/api/v1/devices/self/revoke", token(handleSelfRevoke));
  mux.handle("/api/devices/self/revoke", token(handleSelfRevoke));
  mux.handle("/api/devices/trust", token(handleTrust));
  mux.handle("/api/devices/prune", token(handlePrune));
  mux.handle("/api/devices/pubkey", token(handleDevicePubkey));
  mux.handle("/api/wake/topic", corsToken(notify::handleWakeTopic));
  mux.handle("/api/diag", corsToken(bound(m, handleDiag)));
  mux.handle("/api/audit", token(handleAudit));
  mux.handle("/api/audit/export", token(handleAuditExport));
  mux.handle("/api/audit/erase", token(handleAuditErase));
  mux.handle("/api/auth/challenge", token(handleChallenge));
  mux.handle("/api/auth/verify", token(handleVerify));
  mux.handle("/api/shells", corsToken(handleShells));
  mux.handle("/api/hostcaps", corsToken(handleHostcaps));
  mux.handle("/api/v1/capabilities", corsToken(handleCapabilityManifest));
  mux.handle("/api/capabilities", corsToken(handleCapabilityManifest));
  mux.handle("/api/harnesses", corsToken(handleHarnesses));
  mux.handle("/api/harnesses/install", corsToken(handleHarnessInstall));
  mux.handle("/api/harnesses/probe", corsToken(handleHarnessProbe));
  mux.handle("/api/hermes/models", corsToken(handleHermesModels));
  mux.handle("/api/agents/runs", corsToken(bound(m, handleAgentRuns)));
  mux.handle("/api/agents/events", corsToken(bound(m, handleAgentEvents)));
  mux.handle("/api/agents/inspect", corsToken(bound(m, handleAgentInspect)));
  mux.handle("/api/agents/tree", corsToken(bound(m, handleAgentTree)));
  mux.handle("/api/agents/actions", corsToken(bound(m, handleAgentActions)));
  mux.handle("/ws/agents", bound(m, handleAgentWS));
  mux.handle("/api/resume-shell", corsToken(bound(m, handleResumeShell)));
  mux.handle("/api/usage/relay", token(handleUsageRelay));
  mux.handle("/api/usage/transfer", token(handleUsageTransfer));
  mux.handle("/api/v1/fabric/apps", corsToken(handleFabricApps));
  mux.handle("/api/v1/fabric/grants", corsToken(handleFabricGrants));
  mux.handle("/api/v1/fabric/grants/revoke", corsToken(handleFabricGrantRevoke));
  mux.handle("/api/v1/fabric/whoami", cors(handleFabricWhoami));
  mux.handle("/api/v1/fabric/tasks", cors(handleFabricTasks));
  mux.handle("/api/v1/fabric/evidence", cors(handleFabricEvidence));
  mux.handle("/api/v1/fabric/tasks/claim", corsToken(handleFabricTaskClaim));
  mux.handle("/api/v1/fabric/tasks/complete", corsToken(handleFabricTaskComplete));
  mux.handle("/api/v1/fabric/tasks/launch", corsToken(bound(m, handleFabricTaskLaunch)));
  mux.handle("/api/v1/fabric/metrics", corsToken(handleFabricMetrics));
  mux.handle("/api/v1/fabric/tasks/admin", corsToken(handleFabricTasksAdmin));
  mux.handle("/api/v1/fabric/events", corsToken(handleFabricEvents));
  mux.handle("/api/v1/gateway/tasks", corsToken(handleEcosystemGatewayTasks));
  mux.handle("/api/v1/gateway/evidence", corsToken(handleEcosystemGatewayEvidence));
  mux.handle("/api/files/list", corsToken(files::handleFilesList));
  mux.handle("/api/files/stat", corsToken(files::handleFilesStat));
  mux.handle("/api/files/mkdir", corsToken(files::handleFilesMkdir));
  mux.handle("/api/files/manifest", corsToken(files::handleFilesManifest));
  mux.handle("/api/files/get", cors(files::handleFilesGet));
  mux.handle("/api/files/grant", corsToken(files::handleFilesGrant));
  mux.handle("/api/files/grants", corsToken(files::handleFilesGrants));
  mux.handle("/api/files/put", corsToken(files::handleFilesPut));
  mux.handle("/api/files/pull", corsToken(files::handleFilesPull));
  mux.handle("/api/files/pull/status", corsToken(files::handleFilesPullStatus));
  mux.handle("/api/git/repos", corsToken(bound(m, files::handleGitRepos)));
  mux.handle("/api/git/status", corsToken(files::handleGitStatus));
  mux.handle("/api/git/log", corsToken(files::handleGitLog));
  mux.handle("/api/git/branches", corsToken(files::handleGitBranches));
  mux.handle("/api/git/tree", corsToken(files::handleGitTree));
  mux.handle("/api/git/blob", corsToken(files::handleGitBlob));
  mux.handle("/api/diff", token(files::handleDiff));
  mux.handle("/api/v1/git/actions/preview", corsToken(files::handleGitActionPreview));
  mux.handle("/api/v1/git/actions/{id}/approve", corsToken(files::handleGitActionApprove));
  mux.handle("/api/v1/git/actions/{id}/execute", corsToken(files::handleGitActionExecute));
  mux.handle("/api/adbport", corsToken(handleAdbPort));
  mux.handle("/api/device-lease", corsToken(handleDeviceLease));
  mux.handle("/api/ssh/select", token(handleSSHSelect));
  mux.handle("/mcp", token(bound(m, handleMCP)));
  mux.handle("/api/identity/discover", mesh::handleIdentityDiscover);
  mux.handle("/api/identity/lan-discover", mesh::handleLANIdentityDiscover);
  mux.handle("/api/usage", token(usage::handleUsage));
  mux.handle("/api/usage/history", token(usage::handleUsageHistory));
  mux.handle("/api/usage/insights", token(usage::handleUsageInsights));
  mux.handle("/api/relay/sample", token(usage::handleRelaySample));
  registerSuperRoutes(mux);
  mux.handle("/", staticWebClient(webrootDir()));
  return mux;
}

net::WsAcceptOptions wsAcceptOptions(std::string_view subprotocol) {
  net::WsAcceptOptions o;
  o.compression = true;
  o.readLimit = net::kWsDefaultReadLimit;
  if (env::get("QUORVEL_BETA_WS_INSECURE") == "1") {
    o.insecureSkipVerify = true;
  } else {
    std::string raw(util::trimSpace(env::get("QUORVEL_BETA_WS_ORIGINS")));
    for (auto& p : util::split(raw, ",")) {
      std::string t(util::trimSpace(p));
      if (!t.empty()) o.originPatterns.push_back(t);
    }
  }
  if (!subprotocol.empty()) o.subprotocols.emplace_back(subprotocol);
  return o;
}

}  // namespace api
