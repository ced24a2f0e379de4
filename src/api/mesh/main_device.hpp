#pragma once
// Which PC of the fleet is the main device, by its agent public key: kept in
// "fleet_main_device.json", shown in the host report, read and changed
// through "/api/fleet/main-device".
#include <memory>
#include <shared_mutex>
#include <string>

#include "net/http.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace api {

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

// {"agent_pub": stored key or this PC's own, "configured", "updated"}.
json mainDeviceView(const mainDeviceStore& s);

void handleFleetMainDeviceStore(mainDeviceStore& s, net::ResponseWriter& w, net::Request& r);
void handleFleetMainDevice(net::ResponseWriter& w, net::Request& r);

}  // namespace api
