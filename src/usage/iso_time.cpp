/*
 * Converts between RFC 3339 text and an instant paired with the offset it was written in. parseISO
 * stores the instant in UTC and the offset beside it. isoText adds the offset back, and isoDate
 * cuts the day from that text, so both follow the written offset.
 */
#include "usage/iso_time.hpp"

#include <cstdio>
#include <ctime>

#include "util/timefmt.hpp"

namespace usage {

util::WallTime IsoTime::wall() const { return util::fromUnixNanos(set ? ns : 0); }

IsoTime IsoTime::fromWall(util::WallTime t) { return IsoTime{true, util::unixNanos(t), 0}; }

IsoTime parseISO(std::string_view text) {
  if (text.empty()) return {};
  auto t = util::parseRFC3339(text);
  if (!t) return {};
  IsoTime out{true, util::unixNanos(*t), 0};
  // parseRFC3339 accepted the text, so it ends in "Z" or "+hh:mm"/"-hh:mm".
  char last = text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    std::string_view off = text.substr(text.size() - 6);
    int h = (off[1] - '0') * 10 + (off[2] - '0');
    int m = (off[4] - '0') * 10 + (off[5] - '0');
    // The sign covers hours and minutes alike: "-05:30" gives -(18000 + 1800) = -19800.
    out.offset = (h * 3600 + m * 60) * (off[0] == '-' ? -1 : 1);
  }
  return out;
}

namespace {
// Rounds down, which keeps the fraction non-negative before 1970: -1 ns becomes second -1 and
// fraction 999999999.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::string isoText(const IsoTime& t) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  int64_t secs = floorDiv(t.ns, 1'000'000'000);
  int64_t frac = t.ns - secs * 1'000'000'000;
  // With the offset already added, gmtime_r yields the written local time.
  std::time_t local = (std::time_t)(secs + t.offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, (size_t)n);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", (long long)frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  if (t.offset == 0) return out + "Z";
  int off = t.offset < 0 ? -t.offset : t.offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string isoDate(const IsoTime& t) { return isoText(t).substr(0, 10); }

}  // namespace usage
