// The device access anomaly check.
#include "api/identity/anomaly.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "identity/audit.hpp"
#include "identity/devicename.hpp"
#include "notify/notifier.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace api {
namespace {

// With the default limit of 6, a seventh access inside 60 seconds is a burst. A device that keeps
// going is flagged again only when 300 seconds have passed since its last burst flag.
constexpr int64_t kBurstWindowS = 60;
constexpr int64_t kBurstAlertGapS = 300;

bool hasFlag(const std::vector<std::string>& flags, std::string_view f) {
  for (const auto& x : flags)
    if (x == f) return true;
  return false;
}

}  // namespace

AnomalySettings AnomalySettings::fromEnv() {
  AnomalySettings s;
  // Only the exact text "off" disables the check.
  s.off = env::get("QUORVEL_BETA_ANOMALY") == "off";
  s.burst = anomEnvInt("QUORVEL_BETA_ANOM_BURST", 6);
  s.graceS = anomEnvInt("QUORVEL_BETA_ANOM_GRACE_S", 90);
  s.quiet = env::lookup("QUORVEL_BETA_QUIET_HOURS");
  return s;
}

AnomalyAlerts AnomalyAlerts::toProcessNotifier() {
  return {[](notify::Event e) {
            notify::processNotifier().emitApprovalEvent(std::move(e), std::chrono::nanoseconds::zero());
          },
          [](const std::string& type, const std::string& summary) {
            notify::processNotifier().emitTagged("", type, summary, "", "", "", 0);
          }};
}

// Zero, negative and unreadable values fall back to `def`, so setting the burst variable to 0
// gives 6, not an alert on each access.
int64_t anomEnvInt(const std::string& name, int64_t def) {
  std::string v(util::trimSpace(env::get(name)));
  auto n = util::parseInt(v);
  if (!n || *n <= 0) return def;
  return *n;
}

bool quietHours(util::WallTime t, const std::optional<std::string>& spec) {
  if (!spec || spec->empty()) return false;
  auto dash = spec->find('-');
  if (dash == std::string::npos) return false;
  auto start = util::parseInt(util::trimSpace(std::string_view(*spec).substr(0, dash)));
  auto end = util::parseInt(util::trimSpace(std::string_view(*spec).substr(dash + 1)));
  if (!start || !end) return false;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (!::localtime_r(&secs, &local)) return false;
  int64_t hour = local.tm_hour;
  // The end hour is excluded. With 22-6 the range wraps midnight: 23 matches (23 >= 22), 5 matches
  // (5 < 6), 6 does not. Without a wrap, 9-17 runs up to 16:59, and equal hours such as 8-8 never
  // match.
  if (*end < *start) return hour >= *start || hour < *end;
  return *start <= hour && hour < *end;
}

AnomalyCheck::AnomalyCheck(util::WallTime start, AnomalySettings settings, AnomalyAlerts alerts)
    : start_(start), settings_(std::move(settings)), alerts_(std::move(alerts)) {}

// Flags are worked out against the device as passed in; then the store is updated, the findings
// are audited and an alert is chosen by trust. Calls for one device may overlap, since
// startAnomalyCheck gives each access its own thread.
void AnomalyCheck::eval(const identity::Stores& stores, const std::string& clientAddr, const std::string& kind,
                        const identity::Device& device) {
  util::WallTime nowT = util::now();
  int64_t now = util::unixSeconds(nowT);
  if (settings_.off || device.ID.empty()) return;
  // Returning here skips the marks as well: an exec during the grace period neither sets ExecSeen
  // nor counts towards a burst.
  if (nowT - start_ < std::chrono::seconds(settings_.graceS)) return;
  std::vector<std::string> flags;
  bool burst = false;
  {
    std::lock_guard lk(mu_);
    DeviceState& cs = devices_[device.ID];
    // `device` is a copy, so two quick execs can both arrive with ExecSeen false. everExec, set
    // under the lock, lets just one of them raise the flag.
    if (kind == "exec" && !cs.everExec && !device.ExecSeen) {
      cs.everExec = true;
      flags.push_back("first-exec");
    }
    // An unknown address on either side raises nothing, so a device with no recorded address is
    // not reported as moved.
    if (!clientAddr.empty() && !device.LastIP.empty() && clientAddr != device.LastIP) flags.push_back("new-ip");
    std::erase_if(cs.recent, [&](int64_t t) { return t < now - kBurstWindowS; });
    cs.recent.push_back(now);
    // The current access is already in the count. lastBurstAlert starts at 0, which in Unix
    // seconds lies far enough back for a first burst to pass the gap test.
    if (int64_t(cs.recent.size()) > settings_.burst && now - cs.lastBurstAlert >= kBurstAlertGapS) {
      cs.lastBurstAlert = now;
      burst = true;
    }
  }
  if (burst) flags.push_back("burst");
  if (quietHours(nowT, settings_.quiet)) flags.push_back("off-hours");

  // The store calls wait until mu_ is released, so a slow one does not hold up the checks of other
  // devices.
  if (kind == "exec" && !device.ExecSeen) stores.devices->SetExecSeen(device.ID);
  stores.devices->Touch(device.ID, clientAddr);
  if (flags.empty()) return;

  std::string label = device.Label.empty() ? device.ID : device.Label;
  std::string name = identity::deviceDisplayName(label);
  if (name.empty()) name = label;
  std::string joined = util::join(flags, ",");
  stores.audit->record(
      "anomaly." + kind,
      util::sprintf("%s [%s] %s ip=%s", label.c_str(), device.ID.c_str(), joined.c_str(), clientAddr.c_str()),
      clientAddr);

  bool firstExec = hasFlag(flags, "first-exec");
  bool newIP = hasFlag(flags, "new-ip");
  // For a trusted device, new-ip and off-hours alone end here, with just the audit entry written
  // above.
  if (device.Trusted && !firstExec && !hasFlag(flags, "burst")) return;

  // What this leaves for the notice below is first-exec or burst on a trusted device, and burst or
  // off-hours alone on an untrusted one.
  if (!device.Trusted && (newIP || firstExec)) {
    notify::Event e;
    e.Kind = "device";
    e.DeviceID = device.ID;
    e.Tool = "device-access: " + name;
    e.ArgPreview = joined;
    e.Risk = "high";
    e.Summary =
        util::sprintf("Device sign-in needs review: %s from %s (%s). Approve if this is you — deny revokes the device.",
                      label.c_str(), clientAddr.c_str(), joined.c_str());
    alerts_.emitApproval(std::move(e));
    return;
  }
  alerts_.emitNotice("security", util::sprintf("Review device activity · %s · %s · %s", name.c_str(),
                                               clientAddr.c_str(), util::join(flags, ", ").c_str()));
}

void startAnomalyCheck(AnomalyCheckPtr check, identity::StoresPtr stores, std::string clientAddr, std::string kind,
                       identity::Device device) {
  try {
    // The thread is detached, so it must own what it uses: the shared pointers keep the check and
    // the stores alive after the caller has returned.
    std::thread(util::guarded("anomaly check", [c = std::move(check), s = std::move(stores), a = std::move(clientAddr),
                                                k = std::move(kind), d = std::move(device)] {
      try {
        c->eval(*s, a, k, d);
      } catch (const std::exception& e) { util::logf("anomaly check: %s", e.what()); }
    })).detach();
  } catch (const std::system_error& e) { util::logf("anomaly check not started: %s", e.what()); }
}

identity::StoresPtr watchedByAnomalyCheck(const identity::StoresPtr& stores, AnomalyCheckPtr check) {
  // Working on a copy leaves the caller's Stores unwatched. The lambda uses the stores it is
  // called with; capturing `watched` would make the object keep itself alive.
  auto watched = std::make_shared<identity::Stores>(*stores);
  watched->accessWatch = [c = std::move(check)](const identity::StoresPtr& s, const std::string& clientAddr,
                                                const std::string& kind, const identity::Device& device) {
    startAnomalyCheck(c, s, clientAddr, kind, device);
  };
  return watched;
}

const AnomalyCheckPtr& processAnomalyCheck() {
  static const AnomalyCheckPtr made =
      std::make_shared<AnomalyCheck>(util::now(), AnomalySettings::fromEnv(), AnomalyAlerts::toProcessNotifier());
  return made;
}

}  // namespace api
