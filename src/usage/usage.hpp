#pragma once
// What the core calls of usage and transport accounting: the per-day
// transport health that clients report, and the per-device, per-month
// transfer counters of the file routes. Both live in memory behind their own
// lock and are flushed to their files by background writers.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/json_fwd.hpp"
#include "util/lines.hpp"

namespace usage {

using util::scanLines;

struct transferMonth {
  int64_t up = 0;
  int64_t down = 0;
};

struct TransferSnapshot {
  std::map<std::string, transferMonth> byKey;  // device id or "local"
  int64_t up = 0;
  int64_t down = 0;
};

// UTC "YYYY-MM".
std::string transferMonthKey(util::WallTime t);
// UTC "YYYY-MM-DD".
std::string relayDayKey(util::WallTime t);

// Counts `n` bytes for the device (empty: "local") in the current month,
// as "up" (sent to the agent) or "down". Nothing for n <= 0.
void countTransfer(std::string_view device, bool up, int64_t n);
// The current month's counters of every device with a record, and totals.
TransferSnapshot transferUsageSnapshot();

// Counts one transport sample for today.
void noteTransport(std::string_view transport, int64_t rttMS, bool reconnect);
// The summary over the last `days` days (<= 0 means 30), today included.
json relayHealthSummary(int days);

// Load the counter file once per process, then start a thread that writes it
// every 30 s (transfers) or 60 s (transport health) when it changed.
void startTransferUsageFlusher();
void startRelayHealthFlusher();
// Writes the file now when it changed; a failed write stays pending.
bool persistTransferUsage();
bool persistRelayHealth();

// Tests: forget the in-memory counters and the loaded flags.
void resetTransferUsageForTest();
void resetRelayHealthForTest();

}  // namespace usage
