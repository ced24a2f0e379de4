// Which road clients used to reach the agent, per UTC day, kept for 90 days
// in "relay_health.json".
#include <map>

#include <nlohmann/json.hpp>

#include "usage/counter_file.hpp"
#include "usage/tokens.hpp"
#include "usage/usage.hpp"
#include "util/strings.hpp"

namespace usage {
namespace {

// One UTC day's counts. Round-trip times are kept as a sum and a number of samples rather than an
// average, so that days can be added up and divided once at the end.
struct relayDay {
  int64_t Direct = 0, Relay = 0, Mesh = 0, LANTLS = 0, HTTPS = 0, Local = 0, Offline = 0;
  int64_t RTTSamples = 0, RTTTotalMS = 0, Reconnects = 0;
};

// Saving, loading and summing all walk this table, so a new counter needs an entry here. The seven
// transports must stay first: relayHealthSummary picks them by index.
constexpr std::pair<const char*, int64_t relayDay::*> kFields[] = {
    {"direct", &relayDay::Direct},
    {"relay", &relayDay::Relay},
    {"mesh", &relayDay::Mesh},
    {"lan_tls", &relayDay::LANTLS},
    {"https", &relayDay::HTTPS},
    {"local", &relayDay::Local},
    {"offline", &relayDay::Offline},
    {"rtt_samples", &relayDay::RTTSamples},
    {"rtt_total_ms", &relayDay::RTTTotalMS},
    {"reconnects", &relayDay::Reconnects},
};

constexpr size_t kKeepDays = 90;

struct HealthState {
  CounterFile file{"relay_health.json", std::chrono::seconds(60)};
  // Keyed by "YYYY-MM-DD", so the map's text order is date order; pruning and the summary's
  // lower_bound depend on that.
  std::map<std::string, relayDay> days;  // under file.mu
};

HealthState& healthState() {
  static HealthState* s = new HealthState();  // flusher threads outlive main
  return *s;
}

json dayJSON(const relayDay& d) {
  json j = json::object();
  for (const auto& [key, member] : kFields)
    if (d.*member != 0) j[key] = d.*member;
  return j;
}

// Replaces all days with the file's; like encodeHealth it takes no lock itself and relies on
// file.mu being held.
void installHealth(const json& doc) {
  auto& m = healthState().days;
  m.clear();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_object()) continue;
    relayDay d;
    for (const auto& [key, member] : kFields) {
      auto v = it->find(key);
      // is_number_integer is true for unsigned values too, so they are kept out of this branch and
      // capped in the next.
      if (v != it->end() && v->is_number_integer() && !v->is_number_unsigned()) d.*member = v->get<int64_t>();
      else if (v != it->end() && v->is_number_unsigned())
        d.*member = (int64_t)std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX);
    }
    m[it.key()] = d;
  }
}

json encodeHealth() {
  json out = json::object();
  for (const auto& [day, d] : healthState().days) out[day] = dayJSON(d);
  return out;
}

}  // namespace

void noteTransport(std::string_view transport, int64_t rttMS, bool reconnect) {
  std::string day = relayDayKey(util::now());
  std::string t = util::toLower(util::trimSpace(transport));
  HealthState& s = healthState();
  std::lock_guard lk(s.file.mu);
  relayDay& d = s.days[day];
  // The fallback: an empty or unknown transport name counts as offline.
  int64_t relayDay::*counter = &relayDay::Offline;
  if (t == "direct") counter = &relayDay::Direct;
  else if (t == "relay") counter = &relayDay::Relay;
  else if (t == "mesh") counter = &relayDay::Mesh;
  else if (t == "https") counter = &relayDay::HTTPS;
  else if (t == "local") counter = &relayDay::Local;
  else if (t == "lan-tls" || t == "lan_tls") counter = &relayDay::LANTLS;
  d.*counter = satAdd(d.*counter, 1);
  // A time outside this range, such as 0 or 60000, stays out of the average, but the sample still
  // counts for its transport.
  if (rttMS >= 1 && rttMS <= 59999) {
    d.RTTSamples = satAdd(d.RTTSamples, 1);
    d.RTTTotalMS = satAdd(d.RTTTotalMS, rttMS);
  }
  if (reconnect) d.Reconnects = satAdd(d.Reconnects, 1);
  s.file.markChangedLocked();
  // A call adds at most one day, so dropping the oldest is enough: the 91st day pushes out the
  // first. The limit counts days with records, not calendar days.
  if (s.days.size() > kKeepDays) s.days.erase(s.days.begin());
}

json relayHealthSummary(int days) {
  if (days <= 0) days = 30;
  std::string first = relayDayKey(util::now() - std::chrono::hours(24) * days);
  relayDay sum;
  json byDay = json::object();
  {
    HealthState& s = healthState();
    std::lock_guard lk(s.file.mu);
    for (auto it = s.days.lower_bound(first); it != s.days.end(); ++it) {
      for (const auto& [key, member] : kFields) sum.*member = satAdd(sum.*member, it->second.*member);
      byDay[it->first] = dayJSON(it->second);
    }
  }
  // Offline samples are left out, so relay_pct is a share of the samples that did connect: 3
  // direct, 1 relay and 6 offline give 4 samples and 25 percent.
  int64_t samples = 0;
  for (auto m :
       {&relayDay::Direct, &relayDay::Relay, &relayDay::Mesh, &relayDay::LANTLS, &relayDay::HTTPS, &relayDay::Local})
    samples = satAdd(samples, sum.*m);
  json byTransport = json::object();
  // Indices 0 to 6 of kFields are the transports, offline included; the entries after them are
  // round-trip and reconnect counts.
  for (size_t i = 0; i < 7; ++i) byTransport[kFields[i].first] = sum.*kFields[i].second;
  json out = json::object();
  out["days"] = days;
  out["samples"] = samples;
  out["relay_pct"] = samples ? (double)sum.Relay * 100.0 / (double)samples : 0.0;
  // Whole milliseconds, rounded down: 100 ms over 3 samples gives 33. No samples give 0 rather
  // than a division by zero.
  out["avg_rtt_ms"] = sum.RTTSamples ? sum.RTTTotalMS / sum.RTTSamples : 0;
  out["reconnects"] = sum.Reconnects;
  out["by_transport"] = std::move(byTransport);
  out["by_day"] = std::move(byDay);
  return out;
}

void startRelayHealthFlusher() { healthState().file.startFlusher(installHealth, encodeHealth); }
bool persistRelayHealth() { return healthState().file.persist(encodeHealth); }

void resetRelayHealthForTest() {
  HealthState& s = healthState();
  // One lock over both steps, as a sample noted between them would be left half reset.
  std::lock_guard lk(s.file.mu);
  s.days.clear();
  s.file.resetLocked();
}

}  // namespace usage
