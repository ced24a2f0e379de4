#pragma once
// Device access anomaly alerts: each attach ("connect") or start of work
// ("exec") by a device token is checked for a new client address, the
// device's first execution, a burst of accesses and quiet-hour use. Findings
// go to the audit log and, by the device's trust, to the notifier as an
// approval request or a security notice. The check never refuses an access.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "notify/event.hpp"
#include "util/clock.hpp"

namespace api {

// Runs the check (blocking; callers use startAnomalyCheck). The device's
// marks and the findings go to `stores`.
void evalAnomaly(const identity::Stores& stores, const std::string& clientAddr, const std::string& kind,
                 const identity::Device& device);
// Runs evalAnomaly on a thread of its own without waiting for it.
void startAnomalyCheck(identity::StoresPtr stores, std::string clientAddr, std::string kind, identity::Device device);

// Whether `t` lies in the quiet hours of QUORVEL_BETA_QUIET_HOURS (local
// time); `spec` overrides the setting when given.
bool quietHours(util::WallTime t, std::optional<std::string> spec = std::nullopt);
// A whole number above 0 from the variable (trimmed), else `def`.
int64_t anomEnvInt(const std::string& name, int64_t def);

// Where alerts go. Defaults: the process's notifier.
struct AnomalyHooks {
  std::function<void(notify::Event e)> emitApproval;
  std::function<void(const std::string& type, const std::string& summary)> emitNotice;
};
void setAnomalyHooks(AnomalyHooks h);

// Tests: forget every device's state, read the settings again and take
// `processStart` as the process's start time.
void resetAnomalyForTest(util::WallTime processStart);

}  // namespace api
