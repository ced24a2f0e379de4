#pragma once
// What the core calls of usage and transport accounting. `scanLines` and
// `transferMonthKey` are complete; the counters and their flush threads are
// placeholders (nothing loaded, nothing written, zero counts) until usage
// accounting is built.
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

// Placeholders:
void startTransferUsageFlusher();
void startRelayHealthFlusher();
TransferSnapshot transferUsageSnapshot();
// The summary document over `days` (<= 0 means 30) with every counter zero.
json relayHealthSummary(int days);

}  // namespace usage
