#include "api/identity/wake_devices.hpp"

#include "api/auth.hpp"
#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "notify/wake.hpp"

namespace api {

void installWakeDevices() {
  notify::WakeDevices d;
  d.caller = [](const net::Request& r) -> std::optional<notify::WakeDevices::Caller> {
    // Only a non-revoked device token names a device; the owner token names none.
    auto dev = identity::idStore().Snapshot(httpTokenFromRequest(r));
    if (!dev) return std::nullopt;
    return notify::WakeDevices::Caller{dev->ID, dev->WakeTopic};
  };
  d.audit = [](const std::string& action, const std::string& detail, const net::Request& r) {
    identity::audit(action, detail, clientIP(r));
  };
  notify::setWakeDevices(std::move(d));
}

}  // namespace api
