#include "api/identity/wake_devices.hpp"

#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/identity/identity.hpp"
#include "notify/wake.hpp"

namespace api {

void installWakeDevices() {
  notify::WakeDevices d;
  d.topics = [] { return idStore().WakeTopics(); };
  d.caller = [](const net::Request& r) -> std::optional<notify::WakeDevices::Caller> {
    // Only a non-revoked device token names a device; the owner token names none.
    auto dev = idStore().Snapshot(httpTokenFromRequest(r));
    if (!dev) return std::nullopt;
    return notify::WakeDevices::Caller{dev->ID, dev->WakeTopic};
  };
  d.setTopic = [](const std::string& id, const std::string& topic) { return idStore().SetWakeTopic(id, topic); };
  d.audit = [](const std::string& action, const std::string& detail, const net::Request& r) {
    audit(action, detail, clientIP(r));
  };
  notify::setWakeDevices(std::move(d));
}

}  // namespace api
