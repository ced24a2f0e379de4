#pragma once
// Which PC of the fleet is the main device, by its agent public key: kept in
// "fleet_main_device.json" (shown in the host report, read and changed
// through "/api/fleet/main-device", api/mesh/main_device.hpp).
#include <memory>
#include <shared_mutex>
#include <string>

#include "util/result.hpp"

namespace identity {

inline constexpr const char* kInvalidAgentPub = "invalid agent public key";

// Standard base64 of exactly 32 bytes in its canonical 44-character form.
bool validAgentPub(const std::string& text);

// "fleet_main_device.json" in the base state directory.
std::string mainDevicePath();

struct mainDeviceRecord {
  std::string AgentPub;
  std::string Updated;  // RFC 3339 UTC
};

class mainDeviceStore {
 public:
  explicit mainDeviceStore(std::string path, mainDeviceRecord rec = {})
      : path_(std::move(path)), rec_(std::move(rec)) {}
  mainDeviceRecord get() const;
  // "" clears; otherwise the key must be valid. The file is replaced
  // atomically first; memory changes only after it was written.
  util::Result<mainDeviceRecord> set(const std::string& agentPub);

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  mainDeviceRecord rec_;
};

// A missing, unreadable or undecodable file, or an invalid key in it, gives
// an empty record.
std::unique_ptr<mainDeviceStore> loadMainDeviceStore(const std::string& path);
// The process's store, loaded on first use.
mainDeviceStore& mainDevicePreference();

}  // namespace identity
