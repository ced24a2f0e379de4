#pragma once
// Points in time as transcripts write them: the instant and the UTC offset it
// was written in (a Codex day is the date in that offset), or no time at all.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace usage {

struct IsoTime {
  bool set = false;    // false: the zero time ("no time")
  int64_t ns = 0;      // Unix nanoseconds
  int32_t offset = 0;  // seconds east of UTC, as written

  bool isZero() const { return !set; }
  util::WallTime wall() const;
  // Instants compare; the zero time is earlier than every other.
  bool before(const IsoTime& o) const { return set != o.set ? !set : ns < o.ns; }
  bool operator==(const IsoTime&) const = default;
  static IsoTime fromWall(util::WallTime t);
};

// RFC 3339 with or without fractional seconds (up to nine digits), "Z" or a
// numeric offset; anything else, the empty text included, is the zero time.
IsoTime parseISO(std::string_view text);

// RFC 3339 with trimmed nanoseconds in the written offset ("Z" for UTC);
// the zero time is "0001-01-01T00:00:00Z".
std::string isoText(const IsoTime& t);
// The date in the written offset, "0001-01-01" for the zero time.
std::string isoDate(const IsoTime& t);

}  // namespace usage
