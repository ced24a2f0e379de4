#include "api/routes.hpp"

#include <mutex>

#include "api/attach.hpp"
#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/capabilities.hpp"
#include "api/challenge.hpp"
#include "api/cors.hpp"
#include "api/device_admin.hpp"
#include "api/event_stream_routes.hpp"
#include "api/health.hpp"
#include "api/session_home_routes.hpp"
#include "api/shells_routes.hpp"
#include "api/static_web.hpp"
#include "api/sessions_routes.hpp"
#include "api/upload.hpp"
#include "api/usage_routes.hpp"
#include "api/wake_devices.hpp"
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
[[maybe_unused]] net::Handler cors(net::Handler h) { return corsFleet(std::move(h)); }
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

}  // namespace

net::Mux routes(session::Manager& m) {
  startUsageWritersOnce();
  installWakeDevices();  // the wake push reads topics from this registry
  net::Mux mux;
  mux.handle("/health", bound(m, handleHealth));
  mux.handle("/api/runtime/build", token(handleRuntimeBuild));
  mux.handle("/api/sessions", token(bound(m, handleSessions)));
  mux.handle("/api/flush", token(bound(m, handleFlush)));
  mux.handle("/api/sessions/{id}/home", corsToken(bound(m, handleSessionHome)));
  mux.handle("/api/prefs", corsToken(handlePrefs));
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
  mux.handle("/api/devices", token(handleDevices));
  mux.handle("/api/devices/revoke", token(handleRevoke));
  mux.handle("/api/v1/devices/self/revoke", token(handleSelfRevoke));
  mux.handle("/api/devices/self/revoke", token(handleSelfRevoke));
  mux.handle("/api/devices/trust", token(handleTrust));
  mux.handle("/api/devices/prune", token(handlePrune));
  mux.handle("/api/devices/pubkey", token(handleDevicePubkey));
  mux.handle("/api/wake/topic", corsToken(notify::handleWakeTopic));
  mux.handle("/api/audit", token(handleAudit));
  mux.handle("/api/audit/export", token(handleAuditExport));
  mux.handle("/api/audit/erase", token(handleAuditErase));
  mux.handle("/api/auth/challenge", token(handleChallenge));
  mux.handle("/api/auth/verify", token(handleVerify));
  mux.handle("/api/shells", corsToken(handleShells));
  mux.handle("/api/hostcaps", corsToken(handleHostcaps));
  mux.handle("/api/v1/capabilities", corsToken(handleCapabilityManifest));
  mux.handle("/api/capabilities", corsToken(handleCapabilityManifest));
  mux.handle("/api/usage/relay", token(handleUsageRelay));
  mux.handle("/api/usage/transfer", token(handleUsageTransfer));
  mux.handle("/api/usage", token(usage::handleUsage));
  mux.handle("/api/usage/history", token(usage::handleUsageHistory));
  mux.handle("/api/usage/insights", token(usage::handleUsageInsights));
  mux.handle("/api/relay/sample", token(usage::handleRelaySample));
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
