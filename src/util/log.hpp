#pragma once
// Process log lines on standard error with the "YYYY/MM/DD HH:MM:SS " prefix
// (local time), one write per line.
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace util {

std::string logPrefix(WallTime t);
void logLine(std::string_view msg);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util
