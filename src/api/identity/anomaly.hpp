#pragma once
// Device access anomaly alerts: each attach ("connect") or start of work
// ("exec") by a device token is checked for a new client address, the
// device's first execution, a burst of accesses and quiet-hour use. Findings
// go to the audit log and, by the device's trust, to the notifier as an
// approval request or a security notice. The check never refuses an access.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "notify/event.hpp"
#include "util/clock.hpp"

namespace api {

// Whether `t` lies in the quiet hours `spec` ("22-6": from 22:00 to 06:00,
// local time); never for an empty or malformed spec.
bool quietHours(util::WallTime t, const std::optional<std::string>& spec);
// A whole number above 0 from the variable (trimmed), else `def`.
int64_t anomEnvInt(const std::string& name, int64_t def);

struct AnomalySettings {
  bool off = false;                  // QUORVEL_BETA_ANOMALY is "off"
  int64_t burst = 6;                 // the most accesses within a minute that are no burst
  int64_t graceS = 90;               // seconds after the start with nothing checked
  std::optional<std::string> quiet;  // QUORVEL_BETA_QUIET_HOURS

  static AnomalySettings fromEnv();
};

// Where alerts go.
struct AnomalyAlerts {
  std::function<void(notify::Event e)> emitApproval;
  std::function<void(const std::string& type, const std::string& summary)> emitNotice;

  // To the process's notifier.
  static AnomalyAlerts toProcessNotifier();
};

// One serving process's check: its settings, its start (the grace period
// counts from it), what it saw of each device, and where its alerts go.
class AnomalyCheck {
 public:
  AnomalyCheck(util::WallTime start, AnomalySettings settings, AnomalyAlerts alerts);

  // Runs the check (blocking). The device's marks and the findings go to
  // `stores`.
  void eval(const identity::Stores& stores, const std::string& clientAddr, const std::string& kind,
            const identity::Device& device);

 private:
  struct DeviceState {
    std::vector<int64_t> recent;
    bool everExec = false;
    int64_t lastBurstAlert = 0;
  };

  const util::WallTime start_;
  const AnomalySettings settings_;
  const AnomalyAlerts alerts_;
  std::mutex mu_;  // the anomaly lock: every DeviceState
  std::map<std::string, DeviceState> devices_;
};
using AnomalyCheckPtr = std::shared_ptr<AnomalyCheck>;

// Runs check->eval on a thread of its own without waiting for it.
void startAnomalyCheck(AnomalyCheckPtr check, identity::StoresPtr stores, std::string clientAddr, std::string kind,
                       identity::Device device);

// `stores` with `check` watching their device tokens' uses, each check on a
// thread of its own.
identity::StoresPtr watchedByAnomalyCheck(const identity::StoresPtr& stores, AnomalyCheckPtr check);

// The process's check, made on the first call (the agent's start-up, so the
// grace period counts from the process's start): settings from the
// environment then, alerts to the process's notifier.
const AnomalyCheckPtr& processAnomalyCheck();

}  // namespace api
