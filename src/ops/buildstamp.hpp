#pragma once
// When this executable was built, and whether a source tree next to it holds
// files newer than the build by more than 30 minutes (a stale agent).
#include <cstdint>
#include <string>

#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace ops {

// A zero (unknown) time is util::WallTime{}; it is written as 0001-01-01T00:00:00Z.
struct buildStaleness {
  util::WallTime BuiltAt{};
  util::WallTime SourceAt{};
  int64_t BehindSec = 0;  // omitted when 0
  bool Stale = false;
  bool Known = false;

  ordered_json toJSON() const;
};

inline constexpr int64_t kStaleAfterSeconds = 1800;
inline constexpr int kSourceScanLimit = 6001;

// The build time: the recorded commit time of a clean tree when the build
// recorded one, else the executable's modification time, else zero. Computed
// once.
util::WallTime binaryBuiltAt();
// The newest modification time of the counted source files under `root`
// (zero when none): .cpp, .hpp, .h, .jsx, .css, .mjs in any case, not unit
// tests ("*_test.cpp"), skipping build and tool folders, at most 6001 files.
util::WallTime sourceNewestAt(const std::string& root);
// The folder of the executable, its parent or grandparent, whichever first
// holds "webroot-src"; "" when none.
std::string agentSourceRoot();
// The staleness record for `root` against the build time `builtAt` (zero:
// unknown); a known result is reused for 60 s.
buildStaleness runtimeStaleness(const std::string& root, util::WallTime builtAt = binaryBuiltAt());

// Tests: forgetting the reused result.
void resetStalenessCacheForTest();

// Formats a time as RFC 3339 with trimmed nanoseconds; zero as year 1.
std::string stampTime(util::WallTime t);

}  // namespace ops
