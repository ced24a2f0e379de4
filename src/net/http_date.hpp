#pragma once
// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT").
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace net {
std::string httpDate(std::time_t t);
// Accepts the IMF-fixdate form and the two obsolete forms of RFC 7231.
std::optional<std::time_t> parseHttpDate(std::string_view s);
}  // namespace net
