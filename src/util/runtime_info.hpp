#pragma once
// Process-wide values fixed once at start: the version, the start time and
// the texts derived from it, the boot id, and the settings that are read from
// the environment only when the process starts. `initRuntimeInfo` is called
// first thing in `main`; every accessor also initialises on first use, so a
// test binary gets the same values without calling it.
#include <chrono>
#include <string>

#include "util/clock.hpp"

namespace util {

inline constexpr const char* kAgentVersion = "0.5.0";

// Fixes the start-up values now (idempotent).
void initRuntimeInfo();

// The wall time at which the process started.
WallTime processStartTime();
// The start time in Unix nanoseconds written in base 36.
const std::string& runtimeEpoch();
// 9 random bytes as unpadded URL-safe base64 (12 characters).
const std::string& bootID();

// Settings read from the environment once, at start.
struct StartupSettings {
  bool allowTokenQuery = false;                 // QUORVEL_BETA_ALLOW_TOKEN_QUERY exactly "1"
  bool trustXFF = false;                        // QZ_TRUST_XFF exactly "1"
  std::chrono::milliseconds authDelay{250};     // QUORVEL_BETA_AUTH_DELAY_MS
  int anomalyBurst = 6;                         // QUORVEL_BETA_ANOM_BURST (positive)
  std::chrono::seconds anomalyGrace{90};        // QUORVEL_BETA_ANOM_GRACE_S
  std::string quietHours;                       // QUORVEL_BETA_QUIET_HOURS, raw text
  bool anomalyOff = false;                      // QUORVEL_BETA_ANOMALY exactly "off"
};

const StartupSettings& startupSettings();
// Computes the settings from the current environment (what start-up does).
StartupSettings readStartupSettings();
// Tests: replaces the process-wide settings while alive.
class ScopedStartupSettings {
 public:
  explicit ScopedStartupSettings(StartupSettings s);
  ~ScopedStartupSettings();
  ScopedStartupSettings(const ScopedStartupSettings&) = delete;
  ScopedStartupSettings& operator=(const ScopedStartupSettings&) = delete;

 private:
  StartupSettings previous_;
};

}  // namespace util
