/*
 * Turns the checker's JSON file into a health verdict and then into environment variables for
 * session children. The file must parse, be recent and, when it claims to be ready, name a device
 * serial that fits its route. Each failure becomes a status and reason instead of an error, so the
 * variables can be built in any case.
 */
#include "session/adb_health.hpp"

#include <arpa/inet.h>

#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace session {

std::string adbHealthPath() { return util::joinPath(util::baseStateDir(), "adb_health.json"); }

namespace {
// Numeric addresses only; inet_pton does not resolve host names. The 16 bytes hold either family.
bool validIP(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// "host:port" or "[v6]:port" into its parts.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // For "[::1]:5555" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // bare v6 needs brackets
  port = std::string(s.substr(colon + 1));
  return true;
}

// Serial and route stay empty, so a rejected file passes no device on.
AdbHealth bad(std::string status, std::string reason) {
  AdbHealth h;
  h.status = std::move(status);
  h.reason = std::move(reason);
  return h;
}
}  // namespace

bool adbHealthTargetValid(const AdbHealth& h) {
  std::string serial(util::trimSpace(h.serial));
  // A colon marks a network address and "emulator-" a local emulator; neither is a USB device.
  if (h.route == "usb")
    return !serial.empty() && serial.find(':') == std::string::npos && !serial.starts_with("emulator-");
  if (h.route == "wireless/lan") {
    std::string host, port;
    if (!splitHostPort(serial, host, port) || !validIP(host)) return false;
    auto p = util::parseInt(port);
    // The sign is checked on the text, since the parsed number no longer shows a leading plus.
    if (!p || *p < 1 || *p > 65535 || port.front() == '+' || port.front() == '-') return false;
    // This loopback address belongs to the tarvik-loopback route, which accepts just the one
    // forward address.
    return !serial.starts_with("127.0.0.1:");
  }
  if (h.route == "tarvik-loopback") return serial == util::adbForwardAddr();
  return false;
}

AdbHealth readAdbHealth(util::WallTime now) {
  auto data = util::readFile(adbHealthPath(), 1u << 20);
  if (!data) return bad("unknown", "health_missing");
  auto doc = util::jsonDecodeFirst(*data);
  if (!doc || !doc->is_object()) return bad("unknown", "health_invalid");
  AdbHealth h;
  try {
    auto schema = util::jint(*doc, "schema");
    auto checked = util::jint(*doc, "checked_at");
    if (!schema || *schema != 1 || !checked || *checked < 1) return bad("unknown", "health_invalid");
    h.checkedAt = *checked;
    h.status = util::toLower(util::trimSpace(util::jstr(*doc, "status").value_or("")));
    h.reason = util::toLower(util::trimSpace(util::jstr(*doc, "reason").value_or("")));
    h.serial = util::jstr(*doc, "serial").value_or("");
    h.route = util::jstr(*doc, "route").value_or("");
  } catch (const util::JsonTypeError&) { return bad("unknown", "health_invalid"); }
  int64_t age = util::unixSeconds(now) - h.checkedAt;
  // Up to 30 seconds in the future is allowed for clock differences. At now = 1000, checked_at
  // from 880 to 1030 is current; 879 and 1031 are stale.
  if (age > 120 || age < -30) return bad("offline", "health_stale");
  // Returns before the target check, as a serial is exported only for "ready". Any status other
  // than "ready" or "offline" is reported as "unknown".
  if (h.status != "ready") {
    if (h.status != "offline") h.status = "unknown";
    if (h.reason.empty()) h.reason = "not_ready";
    return h;
  }
  bool okReason = h.reason == "roundtrip_ok" || h.reason == "connect_recovered" || h.reason == "reconnect_recovered";
  if (!okReason || !adbHealthTargetValid(h)) return bad("offline", "health_target_mismatch");
  return h;
}

// ANDROID_SERIAL makes adb pick that device by default, so it is set only for a current, checked
// target. The other four variables are present in every state.
std::vector<std::string> sessionAdbEnv(util::WallTime now) {
  AdbHealth h = readAdbHealth(now);
  std::vector<std::string> out = {
      "TARVIK_ADB_HEALTH_FILE=" + adbHealthPath(),
      "TARVIK_ADB_TARGET=" + util::adbForwardAddr(),
      "TARVIK_ADB_STATUS=" + h.status,
      "TARVIK_ADB_REASON=" + h.reason,
  };
  if (h.status == "ready") out.push_back("ANDROID_SERIAL=" + std::string(util::trimSpace(h.serial)));
  return out;
}

}  // namespace session
