#include "util/runtime_info.hpp"

#include <mutex>

#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace util {
namespace {
struct Fixed {
  WallTime start;
  std::string epoch;
  std::string boot;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed x;
    // The real start time, not a test clock: it names this process.
    x.start = std::chrono::system_clock::now();
    x.epoch = base36((uint64_t)unixNanos(x.start));
    x.boot = randomUrlToken(9);
    return x;
  }();
  return f;
}

std::mutex gSettingsMu;
StartupSettings& settingsSlot() {
  static StartupSettings s = readStartupSettings();
  return s;
}

std::optional<int64_t> intSetting(std::string_view name) { return parseInt(trimSpace(env::get(name))); }
}  // namespace

void initRuntimeInfo() {
  (void)fixed();
  std::lock_guard lk(gSettingsMu);
  (void)settingsSlot();
}

WallTime processStartTime() { return fixed().start; }
const std::string& runtimeEpoch() { return fixed().epoch; }
const std::string& bootID() { return fixed().boot; }

StartupSettings readStartupSettings() {
  StartupSettings s;
  s.allowTokenQuery = env::get("QUORVEL_BETA_ALLOW_TOKEN_QUERY") == "1";
  s.trustXFF = env::get("QZ_TRUST_XFF") == "1";
  if (auto ms = intSetting("QUORVEL_BETA_AUTH_DELAY_MS"); ms && *ms >= 0)
    s.authDelay = std::chrono::milliseconds(*ms);
  if (auto b = intSetting("QUORVEL_BETA_ANOM_BURST"); b && *b > 0 && *b <= 1'000'000) s.anomalyBurst = (int)*b;
  if (auto g = intSetting("QUORVEL_BETA_ANOM_GRACE_S"); g && *g >= 0) s.anomalyGrace = std::chrono::seconds(*g);
  s.quietHours = env::get("QUORVEL_BETA_QUIET_HOURS");
  s.anomalyOff = env::get("QUORVEL_BETA_ANOMALY") == "off";
  return s;
}

const StartupSettings& startupSettings() {
  std::lock_guard lk(gSettingsMu);
  return settingsSlot();
}

ScopedStartupSettings::ScopedStartupSettings(StartupSettings s) {
  std::lock_guard lk(gSettingsMu);
  previous_ = settingsSlot();
  settingsSlot() = std::move(s);
}
ScopedStartupSettings::~ScopedStartupSettings() {
  std::lock_guard lk(gSettingsMu);
  settingsSlot() = previous_;
}

}  // namespace util
