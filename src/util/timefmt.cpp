/*
 * Converts between wall-clock times, Unix counts, RFC 3339 texts and Go-style durations. Times are
 * written from a signed 64-bit nanosecond count, split into seconds by flooring, so the fraction
 * left over is never negative, even before 1970. Both RFC 3339 writers share secondsText, and the
 * day key and the file stamp are cut from what rfc3339 returns. The parser goes the other way
 * through daysFromCivil, whose arithmetic mirrors that of secondsText, so the two must change
 * together.
 */
#include "util/timefmt.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace util {
namespace {
std::tm utc(int64_t secs) {
  std::time_t tt = (std::time_t)secs;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}
// Rounds down where C++ division truncates toward zero: -500'000'000 ns falls in second -1, not 0,
// which leaves a fraction of +500'000'000.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t unixSeconds(WallTime t) { return floorDiv(unixNanos(t), 1'000'000'000); }
int64_t unixMillis(WallTime t) { return floorDiv(unixNanos(t), 1'000'000); }
WallTime fromUnixSeconds(int64_t s) { return WallTime(std::chrono::seconds(s)); }
WallTime fromUnixNanos(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

namespace {
// "YYYY-MM-DDThh:mm:ss" of `secs`. Years 1970 to 9999 are worked out here,
// without the C library's calendar and printf (a usage document writes two
// times for each of hundreds of rows); the rest go the long way.
std::string secondsText(int64_t secs) {
  // The arithmetic further down needs secs at or above zero, because / and % truncate toward zero,
  // and a year of four digits.
  if (secs < 0 || secs > 253'402'300'799) {
    std::tm tm = utc(secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  // Days to a civil date (proleptic Gregorian), from the era of 400 years.
  const int64_t z = secs / 86400 + 719468, sod = secs % 86400;
  // The shift by 719468 makes years start on 1 March, so a leap day comes last in its year. For
  // 2000-02-29, day 11016, z is 730484, era 4, doe 146096 and yoe 399.
  const int64_t era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // doy counts from 1 March and mp counts months from March as 0. In the example doy is 365 and mp
  // is 11, so day is 365 - 337 + 1 = 29 and month is 2.
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year and belong to the next civil one: 399 + 1600 + 1
  // = 2000.
  const int64_t year = yoe + era * 400 + (month <= 2);
  // Prefilled with dashes, so positions 4 and 7 need no write of their own.
  std::string out(19, '-');
  auto two = [&](int at, int64_t v) {
    out[at] = char('0' + v / 10);
    out[at + 1] = char('0' + v % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  two(5, month);
  two(8, day);
  out[10] = 'T';
  two(11, sod / 3600);
  out[13] = ':';
  two(14, sod / 60 % 60);
  out[16] = ':';
  two(17, sod % 60);
  return out;
}
}  // namespace

std::string rfc3339(WallTime t) { return secondsText(unixSeconds(t)) + 'Z'; }

std::string rfc3339Nano(WallTime t) {
  int64_t ns = unixNanos(t);
  int64_t secs = floorDiv(ns, 1'000'000'000);
  int64_t frac = ns - secs * 1'000'000'000;
  std::string out = secondsText(secs);
  // A nonzero fraction has a digit that stops the trimming before the dot: 500'000'000 becomes
  // .500000000, then .5.
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", (long long)frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

namespace {
// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // For 2000-02-29 y becomes 1999, era 4, yoe 399, doy 365 and doe 146096, which gives day 11016
  // again.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  // The -3 wraps as an unsigned value and the sum wraps back, so March counts as 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}
// Takes exactly n decimal digits, with no sign or space. After a failure out may be unset or hold
// part of the number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}
}  // namespace

// Hand-parsed: transcripts hold one of these per line, and sscanf plus
// timegm cost more than the rest of reading the line.
std::optional<WallTime> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index into s. The shortest form accepted, with Z
  // and no fraction, has 20 bytes.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // M is checked before it indexes the table. Second 60 passes, for leap seconds, and counts as
  // the first second of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > kMonthDays[M - 1] || h > 23 || m > 59 || sec > 60) return std::nullopt;
  if (M == 2 && D == 29 && !(Y % 4 == 0 && (Y % 100 != 0 || Y % 400 == 0))) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated. For .25, frac is
      // 25 and n is 2, and seven more factors of ten make 250'000'000.
      if (n < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return std::nullopt;
    while (n++ < 9) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted below: +02:00 gives 7200, so 10:00 there is 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(Y, (unsigned)M, (unsigned)D) * 86400 + h * 3600 + m * 60 + sec - offset;
  // Outside about 1678..2262 the nanosecond count would overflow.
  if (secs <= INT64_MIN / 1'000'000'000 || secs >= INT64_MAX / 1'000'000'000) return std::nullopt;
  // The fraction counts forward even before 1970, and the strict bounds above leave room to add
  // it.
  return fromUnixNanos(secs * 1'000'000'000 + frac);
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t u = neg ? (uint64_t)(-(ns + 1)) + 1 : (uint64_t)ns;
  std::string out;
  auto fmtFrac = [](uint64_t v, int prec) {
    // v has `prec` fractional digits; trailing zeros and a bare dot removed.
    std::string digits = std::to_string(v);
    // Pads until a digit stands before the point: 250'000'000 with 9 places becomes 0.25, and 0
    // becomes 0.
    if ((int)digits.size() <= prec) digits = std::string(prec + 1 - digits.size(), '0') + digits;
    std::string ip = digits.substr(0, digits.size() - prec), fp = digits.substr(digits.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = fmtFrac(u, 3) + "\xC2\xB5s";
    else out = fmtFrac(u, 6) + "ms";
  } else {
    uint64_t secsFrac = u % 1'000'000'000ULL;
    uint64_t totalSecs = u / 1'000'000'000ULL;
    uint64_t h = totalSecs / 3600, m = (totalSecs / 60) % 60, s = totalSecs % 60;
    std::string sec = fmtFrac(s * 1'000'000'000ULL + secsFrac, 9) + "s";
    // Once a larger unit is written the smaller ones follow even at zero: 3600 s is 1h0m0s.
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  // Each round takes a number and the unit after it, which runs to the next digit or dot. 1h30m
  // adds 3600e9 and 30 * 60e9, or 5400e9 ns. A number with no unit leaves the unit empty and is
  // refused.
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit((unsigned char)s[i]) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    std::string num(s.substr(0, i));
    if (num == ".") return std::nullopt;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit((unsigned char)s[j]) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    // Microseconds may be spelled with u, the micro sign U+00B5 or the Greek mu U+03BC.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  // The limit lies just under the largest int64_t, about 9.22e18, so the rounded value fits.
  if (total > 9.2e18L) return std::nullopt;
  int64_t v = (int64_t)std::llround((double)total);
  return std::chrono::nanoseconds(neg ? -v : v);
}

std::string utcDay(WallTime t) { return rfc3339(t).substr(0, 10); }

std::string compactUTC(WallTime t) {
  std::string out;
  for (char c : rfc3339(t))
    if (c != '-' && c != ':') out.push_back(c);
  return out;
}

}  // namespace util
