#pragma once
// The janitor: a periodic sweep that keeps the state folder from
// growing without bound. It expires and forgets stale devices, drops old SSH
// leases, deletes old per-session context files, trims the JSON-lines
// ledgers by age and drops usage-cache entries whose transcripts are gone.
#include <chrono>
#include <memory>
#include <string>

#include "identity/stores.hpp"
#include "util/clock.hpp"

namespace ops {

inline constexpr std::chrono::seconds kJanitorFirstDelay{60};
inline constexpr std::chrono::minutes kJanitorInterval{10};

// Starts the process's janitor once: the first sweep 60 s after
// start, then 10 minutes after the end of each sweep, for the life of the
// process. Devices are swept in `stores`' registry, and audited in its log.
void startJanitor(identity::StoresPtr stores);

// One sweep, every step in order; no step stops the others.
void janitorOnce(const identity::Stores& stores, util::WallTime now);

// The steps; each returns how many things it removed.
int sweepDeviceLeases(util::WallTime now);
int sweepSessionState(util::WallTime now);
int sweepLedgerAge(const std::string& path, const std::string& key, util::WallTime now, std::chrono::seconds maxAge);
// Drops the lines of one JSON-lines file whose `key` time is before
// `cutoff`; appends go on meanwhile (see util::rewriteLedger, whose -1 it
// passes on).
int sweepJSONLFile(const std::string& path, const std::string& key, util::WallTime cutoff);
int sweepUsageCache();

// The lease rule: "ts" 0 or negative, or more than 24 hours before now.
bool leaseExpired(int64_t ts, util::WallTime now);

// Sweeps on a timer of the process's loops, each sweep on a worker, with its
// own timing; stopped (and a sweep under way waited for) when destroyed
// (tests, and the process janitor underneath).
class JanitorSchedule {
 public:
  JanitorSchedule(identity::StoresPtr stores, std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval);
  ~JanitorSchedule();
  JanitorSchedule(const JanitorSchedule&) = delete;
  JanitorSchedule& operator=(const JanitorSchedule&) = delete;
  int runs() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace ops
