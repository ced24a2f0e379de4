#include "mesh/mesh.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace mesh {
namespace {
constexpr const char* kLegacyNode = "quorvel-agent-beta";

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::string sanitizeNodeLabel(std::string_view s) {
  std::string in = util::toLower(util::trimSpace(s));
  std::string out;
  for (char c : in)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool stateEmpty(const std::string& dir) {
  struct stat st;
  std::string f = util::joinPath(dir, kMeshStateFile);
  if (::stat(f.c_str(), &st) != 0) return true;
  return st.st_size < 64;
}

std::string machineNodeName(std::string_view hostName, bool pinned, const std::string& baseDir) {
  std::string h = util::toLower(util::trimSpace(hostName));
  if (size_t dot = h.find('.'); dot != std::string::npos && dot > 0) h.resize(dot);
  std::string label = sanitizeNodeLabel(h);
  if (label.empty()) return "";
  std::string preferred = "tarvik-" + label;
  if (pinned || baseDir.empty()) return preferred;
  std::string prefDir = "beta-mesh-" + preferred;
  if (!stateEmpty(util::joinPath(baseDir, prefDir))) return preferred;
  DIR* d = ::opendir(baseDir.c_str());
  if (!d) return preferred;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string best;
  struct timespec bestT{};
  for (const auto& n : names) {
    if (n.size() <= prefDir.size() || n.compare(0, prefDir.size(), prefDir) != 0) continue;
    std::string dir = util::joinPath(baseDir, n);
    if (!isDir(dir) || stateEmpty(dir)) continue;
    struct stat st;
    std::string f = util::joinPath(dir, kMeshStateFile);
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto t = st.st_mtim;
    if (best.empty() || t.tv_sec > bestT.tv_sec || (t.tv_sec == bestT.tv_sec && t.tv_nsec > bestT.tv_nsec)) {
      best = n;
      bestT = t;
    }
  }
  if (best.empty()) return preferred;
  return best.substr(std::string("beta-mesh-").size());
}

bool pinnedMeshDir() { return !util::trimSpace(env::get("QUORVEL_BETA_MESH_DIR")).empty(); }

std::string nodeHostname() {
  if (std::string v(util::trimSpace(env::get("QUORVEL_BETA_NODE_HOSTNAME"))); !v.empty())
    return std::string(v);
  std::string base = util::baseStateDir();
  struct stat st;
  std::string legacy = util::joinPath(util::joinPath(base, std::string("beta-mesh-") + kLegacyNode), kMeshStateFile);
  if (::stat(legacy.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return kLegacyNode;
  char host[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string n = machineNodeName(host, pinnedMeshDir(), base);
    if (!n.empty()) return util::channelNodeName(n);
  }
  return util::channelNodeName(kLegacyNode);
}

std::string stateDir(std::string_view nodeName) {
  if (std::string v = env::get("QUORVEL_BETA_MESH_DIR"); !util::trimSpace(v).empty()) return v;
  return util::joinPath(util::baseStateDir(), "beta-mesh-" + std::string(nodeName));
}

std::string pairingFile() {
  if (std::string v = env::get("QUORVEL_BETA_PAIRING_DIR"); !v.empty())
    return util::joinPath(v, "agent_pairing.json");
  return util::joinPath(util::baseStateDir(), "agent_pairing.json");
}

std::string agentKeyPath() {
  if (std::string v = env::get("QUORVEL_BETA_AGENT_KEY"); !v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "agent_ed25519");
}

std::string adbHealthPath() { return util::joinPath(util::baseStateDir(), "adb_health.json"); }

namespace {
bool validIP(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// "host:port" or "[v6]:port" into its parts.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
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

AdbHealth bad(std::string status, std::string reason) {
  AdbHealth h;
  h.status = std::move(status);
  h.reason = std::move(reason);
  return h;
}
}  // namespace

bool adbHealthTargetValid(const AdbHealth& h) {
  std::string serial(util::trimSpace(h.serial));
  if (h.route == "usb") return !serial.empty() && serial.find(':') == std::string::npos && !serial.starts_with("emulator-");
  if (h.route == "wireless/lan") {
    std::string host, port;
    if (!splitHostPort(serial, host, port) || !validIP(host)) return false;
    auto p = util::parseInt(port);
    if (!p || *p < 1 || *p > 65535 || port.front() == '+' || port.front() == '-') return false;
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
  } catch (const util::JsonTypeError&) {
    return bad("unknown", "health_invalid");
  }
  int64_t age = util::unixSeconds(now) - h.checkedAt;
  if (age > 120 || age < -30) return bad("offline", "health_stale");
  if (h.status != "ready") {
    if (h.status != "offline") h.status = "unknown";
    if (h.reason.empty()) h.reason = "not_ready";
    return h;
  }
  bool okReason = h.reason == "roundtrip_ok" || h.reason == "connect_recovered" || h.reason == "reconnect_recovered";
  if (!okReason || !adbHealthTargetValid(h)) return bad("offline", "health_target_mismatch");
  return h;
}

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

}  // namespace mesh
