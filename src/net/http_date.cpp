/*
 * Converts between time_t and HTTP date text in UTC, writing one form and reading three.
 */
#include "net/http_date.hpp"

#include <cstring>

namespace net {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::string str(s);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(str.c_str(), fmt, &tm);
    // A format counts only if it consumes the whole string; trailing text moves on to the next.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace net
