/*
 * Answers two usage queries as JSON: a health summary over a number of days, and transfer counters
 * per device with a grand total. The second joins one counter snapshot with the request's device
 * list to turn ids into readable labels.
 */
#include "api/usage/usage_routes.hpp"

#include "identity/devicename.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "usage/usage.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {

void handleUsageRelay(net::ResponseWriter& w, net::Request& r) {
  int days = 30;
  // A value out of range is not clamped: days=91 gives 30, as does text that is not a number.
  if (auto n = util::parseInt(util::trimSpace(r.query("days"))); n && *n >= 1 && *n <= 90) days = int(*n);
  net::writeJSONNoStore(w, usage::relayHealthSummary(days));
}

void handleUsageTransfer(net::ResponseWriter& w, net::Request& r) {
  usage::TransferSnapshot snap = usage::transferUsageSnapshot();
  std::vector<identity::Device> devices;
  if (!snap.byKey.empty()) devices = identity::devicesOf(r).List();
  json rows = json::object();
  for (const auto& [key, counts] : snap.byKey) {
    // The key itself stays as the label when no device has that ID or its label is empty.
    std::string label = key;
    for (const auto& d : devices) {
      if (d.ID == key && !d.Label.empty()) {
        label = identity::deviceDisplayName(d.Label);
        break;
      }
    }
    rows[key] = json{{"label", label}, {"up", counts.up}, {"down", counts.down}, {"total", counts.up + counts.down}};
  }
  json total = json{{"up", snap.up}, {"down", snap.down}, {"bytes", snap.up + snap.down}};
  net::writeJSONNoStore(
      w,
      json{{"month", usage::transferMonthKey(util::now())}, {"devices", std::move(rows)}, {"total", std::move(total)}});
}

}  // namespace api
