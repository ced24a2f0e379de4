#include "agent/janitor_wiring.hpp"

#include <mutex>

#include "api/audit.hpp"
#include "api/identity.hpp"
#include "notify/notifier.hpp"
#include "ops/janitor.hpp"
#include "ops/janitor_hooks.hpp"
#include "util/log.hpp"

namespace agent {

void startWiredJanitor() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& h = ops::janitorHooks();
    h.sweepDevices = [](util::WallTime now, std::chrono::hours revokeAge, std::chrono::hours forgetAge) {
      auto r = api::idStore().Sweep(now, revokeAge, forgetAge);
      if (!r.err) util::logf("janitor: device sweep: %s", r.err.error().c_str());
      return ops::DeviceSweep{std::move(r.revoked), std::move(r.deleted)};
    };
    h.audit = api::audit;
    h.resolveDevice = [](const std::string& id, const std::string& decision) {
      notify::processNotifier().resolveDevice(id, decision);
    };
    h.auditSpillPath = api::auditSpillPath;
    // Still to be wired as their subsystems arrive: disableDeviceLease and
    // sweepDeviceLeases (device leases), quotaHistoryPath (quota history),
    // usageTranscriptPaths and usageDropVanished (the usage cache).
  });
  ops::startJanitor();
}

}  // namespace agent
