#pragma once
// Device administration over the API: the device list, revocation (also of
// the calling device itself), trust, and pruning of stale, superseded or
// same-named devices.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace api {

class IdentityStore;

struct RevokeByToken {
  std::string id;
  bool ok = false;   // a live device token whose device is now revoked
  util::Status err;  // the registry write failed (nothing changed)
};
RevokeByToken revokeDeviceByToken(IdentityStore& store, std::string_view token);

// "0", "false", "no" and "off" (any case) mean false; anything else, absent
// included, means true.
bool parseTrustedFlag(std::string_view value);

void handleDevices(net::ResponseWriter& w, net::Request& r);
void handleRevoke(net::ResponseWriter& w, net::Request& r);
void handleSelfRevoke(net::ResponseWriter& w, net::Request& r);
void handleTrust(net::ResponseWriter& w, net::Request& r);
void handlePrune(net::ResponseWriter& w, net::Request& r);

// What a revocation or trust change does to the other subsystems: resolve
// the device's pending approvals, drop its SSH lease, and the lease views of
// the list. Defaults call the notifier and the mesh layer; tests replace them
// (an empty member keeps the default).
struct DeviceAdminHooks {
  std::function<void(const std::string& id, const std::string& decision)> resolveDevice;
  std::function<void(const std::string& id)> dropLease;
  struct LeaseView {
    bool enabled = false, online = false, selected = false;
  };
  std::function<std::map<std::string, LeaseView>(util::WallTime)> leaseViews;
};
void setDeviceAdminHooks(DeviceAdminHooks h);

}  // namespace api
