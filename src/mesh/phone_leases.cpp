#include "mesh/phone_leases.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "mesh/mesh.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/timefmt.hpp"

namespace mesh {
namespace {

std::mutex gAdbMu;

// The address as an overlay (100.64.0.0/10) IPv4 text; an IPv4-mapped IPv6
// form counts. Empty when it is not one.
std::string overlayIP(const std::string& text) {
  unsigned char a[16];
  std::string v4;
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) {
    v4 = text;
  } else if (::inet_pton(AF_INET6, text.c_str(), a) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) != 0) return "";
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a + 12, buf, sizeof buf);
    v4 = buf;
  } else {
    return "";
  }
  unsigned char b[4];
  ::inet_pton(AF_INET, v4.c_str(), b);
  return b[0] == 100 && (b[1] & 0xc0) == 64 ? v4 : "";
}

std::string hostPort(const std::string& ip, int64_t port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

std::string adbPortPath() { return util::joinPath(util::baseStateDir(), "adbport.json"); }

std::string encodeAdbPort(const adbPortRecord& r) {
  ordered_json j;
  j["ip"] = r.ip;
  j["port"] = r.port;
  if (!r.note.empty()) j["note"] = r.note;
  j["ts"] = r.ts;
  return util::jsonEncode(j);
}

util::Status writeAdbPort(const adbPortRecord& r) {
  std::string path = adbPortPath();
  if (auto s = util::ensureDir(util::dirName(path), 0700); !s) return s;
  std::lock_guard lk(gAdbMu);
  return util::writeFileAtomic(path, encodeAdbPort(r), 0600);
}

util::Result<std::string> readAdbPortFile() {
  std::lock_guard lk(gAdbMu);
  return util::readFile(adbPortPath(), 1u << 20);
}

util::Result<std::string> validatedAdbTarget(const adbPortRecord& r, util::WallTime now) {
  if (overlayIP(r.ip).empty()) return util::fail("adb lease has non-mesh ip");
  if (r.port != kPhoneAdbPort) return util::fail("adb lease has unexpected port");
  int64_t age = util::unixSeconds(now) - r.ts;
  if (r.ts <= 0 || age > 720) return util::fail("adb lease expired");
  return hostPort(r.ip, r.port);
}

util::Result<std::string> currentAdbTarget(util::WallTime now) {
  auto data = readAdbPortFile();
  if (!data) return util::fail(data.error());
  auto doc = util::jsonDecodeFirst(*data);
  if (!doc || !doc->is_object())
    return util::fail("decode adbport.json: " + (doc ? std::string("not an object") : doc.error()));
  adbPortRecord r;
  try {
    r.ip = util::jstr(*doc, "ip").value_or("");
    r.port = util::jint(*doc, "port").value_or(0);
    r.ts = util::jint(*doc, "ts").value_or(0);
  } catch (const util::JsonTypeError& e) { return util::fail(std::string("decode adbport.json: ") + e.what()); }
  return validatedAdbTarget(r, now);
}

std::string deviceLeasePath() { return util::joinPath(util::baseStateDir(), "device_lease.json"); }

std::mutex& deviceLeaseMutex() {
  static std::mutex mu;
  return mu;
}

namespace {
std::optional<deviceLease> leaseFrom(const json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    deviceLease l;
    l.device_id = util::jstr(j, "device_id").value_or("");
    l.label = util::jstr(j, "label").value_or("");
    l.ip = util::jstr(j, "ip").value_or("");
    l.ssh_port = util::jint(j, "ssh_port").value_or(0);
    l.ts = util::jint(j, "ts").value_or(0);
    return l;
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}
}  // namespace

deviceLeaseStore readDeviceLeaseStoreLocked() {
  deviceLeaseStore s;
  util::StoreSpec spec{"device leases", util::StoreShape::Object, 4u << 20};
  auto load = util::loadJSONStore(deviceLeasePath(), spec, [&](const json& doc) {
    if (const json* devs = util::jfield(doc, "devices"); devs && devs->is_object()) {
      if (const json* sel = util::jfield(doc, "selected_id"); sel && sel->is_string())
        s.selected_id = sel->get<std::string>();
      std::string damage;
      for (auto& [id, v] : devs->items()) {
        if (auto l = leaseFrom(v)) s.devices[id] = *l;
        else damage = "a lease that is not a lease record";
      }
      return damage;
    }
    // An older single-lease file.
    if (auto l = leaseFrom(doc); l && !l->ip.empty()) {
      l->device_id = "legacy";
      s.devices["legacy"] = *l;
      s.selected_id = "legacy";
    }
    return std::string();
  });
  // The damaged file is aside: the leases it still held are the store now.
  if (load == util::StoreLoad::Damaged && !s.devices.empty()) (void)writeDeviceLeaseStoreLocked(s);
  return s;
}

util::Status writeDeviceLeaseStoreLocked(const deviceLeaseStore& s) {
  ordered_json j;
  j["version"] = 2;
  if (!s.selected_id.empty()) j["selected_id"] = s.selected_id;
  ordered_json devs = ordered_json::object();
  for (const auto& [id, l] : s.devices) {
    ordered_json d;
    d["device_id"] = l.device_id;
    if (!l.label.empty()) d["label"] = l.label;
    d["ip"] = l.ip;
    d["ssh_port"] = l.ssh_port;
    d["ts"] = l.ts;
    devs[id] = d;
  }
  j["devices"] = devs;
  std::string path = deviceLeasePath();
  if (auto st = util::ensureDir(util::dirName(path), 0700); !st) return st;
  return util::writeFileAtomic(path, util::jsonEncode(j), 0600);
}

util::Result<std::string> validatedSSHDeviceTarget(const deviceLease& l, util::WallTime now) {
  if (overlayIP(l.ip).empty()) return util::fail("device lease has non-mesh ip");
  if (l.ssh_port != kPhoneSSHPort) return util::fail("device lease has unexpected ssh port");
  int64_t age = util::unixSeconds(now) - l.ts;
  if (l.ts <= 0 || age > 180) return util::fail("device lease expired");
  return hostPort(l.ip, kPhoneSSHPort);
}

util::Result<std::string> currentSSHDeviceTarget(util::WallTime now) {
  std::lock_guard lk(deviceLeaseMutex());
  deviceLeaseStore s = readDeviceLeaseStoreLocked();
  if (auto it = s.devices.find(s.selected_id); !s.selected_id.empty() && it != s.devices.end())
    return validatedSSHDeviceTarget(it->second, now);
  std::string only;
  int online = 0;
  for (const auto& [id, l] : s.devices)
    if (auto t = validatedSSHDeviceTarget(l, now)) {
      online++;
      only = *t;
    }
  if (online != 1) return util::fail("select one online ssh device");
  return only;
}

util::Status selectSSHDevice(const std::string& deviceID, util::WallTime now) {
  std::lock_guard lk(deviceLeaseMutex());
  deviceLeaseStore s = readDeviceLeaseStoreLocked();
  auto it = s.devices.find(deviceID);
  if (it == s.devices.end()) return util::fail("device has no ssh access");
  if (auto t = validatedSSHDeviceTarget(it->second, now); !t) return util::fail(t.error());
  s.selected_id = deviceID;
  return writeDeviceLeaseStoreLocked(s);
}

std::map<std::string, sshLeaseView> sshLeaseViews(util::WallTime now) {
  std::lock_guard lk(deviceLeaseMutex());
  deviceLeaseStore s = readDeviceLeaseStoreLocked();
  std::map<std::string, sshLeaseView> out;
  for (const auto& [id, l] : s.devices)
    out[id] = {true, validatedSSHDeviceTarget(l, now).has_value(), id == s.selected_id};
  return out;
}

std::pair<bool, std::string> updateDeviceLease(std::string_view deviceID, std::string_view label, std::string_view addr,
                                               int sshPort, int64_t ts, bool enable) {
  std::lock_guard lk(deviceLeaseMutex());
  deviceLeaseStore s = readDeviceLeaseStoreLocked();
  bool legacySelected = s.selected_id == "legacy";
  s.devices.erase("legacy");
  std::string id(deviceID);
  bool had = s.devices.count(id) > 0;
  if (enable) {
    s.devices[id] = deviceLease{id, std::string(label), std::string(addr), sshPort, ts};
    if (s.selected_id.empty() || legacySelected) s.selected_id = id;
  } else {
    s.devices.erase(id);
    if (s.selected_id == id) s.selected_id.clear();
  }
  auto st = writeDeviceLeaseStoreLocked(s);
  return {enable != had, st ? "" : st.error()};
}

}  // namespace mesh
