#pragma once
// The phone's ADB health as an outside checker writes it into the state
// folder, and the variables every session's child gets from it.
#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace session {

struct AdbHealth {
  int schema = 1;
  std::string status;
  std::string reason;
  std::string serial;
  std::string route;
  int64_t checkedAt = 0;
};
// "adb_health.json" in the base state directory.
std::string adbHealthPath();
// The serial fits the route ("usb", "wireless/lan" or "tarvik-loopback").
bool adbHealthTargetValid(const AdbHealth& h);
// The file as of `now`: "unknown" when missing or damaged, "offline" when
// stale or pointing elsewhere, otherwise what the checker wrote.
AdbHealth readAdbHealth(util::WallTime now);
// "TARVIK_ADB_HEALTH_FILE=", "TARVIK_ADB_TARGET=", "TARVIK_ADB_STATUS=",
// "TARVIK_ADB_REASON=" and, when ready, "ANDROID_SERIAL=".
std::vector<std::string> sessionAdbEnv(util::WallTime now);

}  // namespace session
