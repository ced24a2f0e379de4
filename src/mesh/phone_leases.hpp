#pragma once
// What phones announce to reach them from the PC: the ADB port record
// ("adbport.json") and the SSH device leases ("device_lease.json"), with the
// rules that say which overlay address the loopback forwards may dial now.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace mesh {

inline constexpr int kPhoneAdbPort = 5555;
inline constexpr int kPhoneSSHPort = 8022;

// ADB port announcements.
std::string adbPortPath();
struct adbPortRecord {
  std::string ip;
  int64_t port = 0;
  std::string note;
  int64_t ts = 0;
};
std::string encodeAdbPort(const adbPortRecord& r);  // {"ip","port"[,"note"],"ts"}
util::Status writeAdbPort(const adbPortRecord& r);
// The file's bytes as stored (read under the ADB file lock).
util::Result<std::string> readAdbPortFile();
util::Result<std::string> validatedAdbTarget(const adbPortRecord& r, util::WallTime now);
util::Result<std::string> currentAdbTarget(util::WallTime now);

// SSH device leases.
std::string deviceLeasePath();
struct deviceLease {
  std::string device_id;
  std::string label;
  std::string ip;
  int64_t ssh_port = kPhoneSSHPort;
  int64_t ts = 0;
};
struct deviceLeaseStore {
  int version = 2;
  std::string selected_id;
  std::map<std::string, deviceLease> devices;
};
std::mutex& deviceLeaseMutex();
deviceLeaseStore readDeviceLeaseStoreLocked();
util::Status writeDeviceLeaseStoreLocked(const deviceLeaseStore& s);
util::Result<std::string> validatedSSHDeviceTarget(const deviceLease& l, util::WallTime now);
util::Result<std::string> currentSSHDeviceTarget(util::WallTime now);
util::Status selectSSHDevice(const std::string& deviceID, util::WallTime now);

}  // namespace mesh
