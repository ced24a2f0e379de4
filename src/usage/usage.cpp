#include "usage/usage.hpp"

#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace usage {

std::string transferMonthKey(util::WallTime t) { return util::utcDay(t).substr(0, 7); }

void startTransferUsageFlusher() {}
void startRelayHealthFlusher() {}
TransferSnapshot transferUsageSnapshot() { return {}; }

json relayHealthSummary(int days) {
  if (days <= 0) days = 30;
  json byTransport = json::object();
  for (const char* k : {"direct", "relay", "mesh", "lan_tls", "https", "local", "offline"}) byTransport[k] = 0;
  json out = json::object();
  out["days"] = days;
  out["samples"] = 0;
  out["relay_pct"] = 0;
  out["avg_rtt_ms"] = 0;
  out["reconnects"] = 0;
  out["by_transport"] = byTransport;
  out["by_day"] = json::object();
  return out;
}

}  // namespace usage
