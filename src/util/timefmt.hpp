#pragma once
// Time texts: RFC 3339 in UTC (whole seconds, or nanoseconds with trailing
// zeros trimmed), Unix counts, and Go-style durations ("1m30s", "250ms").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace util {

std::string rfc3339(WallTime t);      // 2026-12-16T08:15:47Z
std::string rfc3339Nano(WallTime t);  // 2026-12-16T08:15:47.5Z (zeros trimmed)
// Accepts "Z" or a numeric offset and optional fractional seconds.
std::optional<WallTime> parseRFC3339(std::string_view s);
int64_t unixSeconds(WallTime t);
int64_t unixNanos(WallTime t);
int64_t unixMillis(WallTime t);
WallTime fromUnixSeconds(int64_t s);
WallTime fromUnixNanos(int64_t ns);
// Go's time.Duration.String.
std::string goDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration ("1h30m", "250ms", "1.5s"); nullopt on bad input.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s);
// UTC day key "2026-12-16".
std::string utcDay(WallTime t);
// UTC stamp for file names, "20261216T081547Z".
std::string compactUTC(WallTime t);

}  // namespace util
