/*
 * Builds each log line whole in memory, time first and line feed last, then writes it to standard
 * error under one mutex so that threads do not mix their lines.
 */
#include "util/log.hpp"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace util {
namespace {
std::mutex gLogMu;
}

std::string logPrefix(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view msg) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(gLogMu);
  size_t off = 0;
  // A write may take only part of the line; the rest follows with the mutex still held.
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[4096];
  // Formatted text beyond 4095 bytes is cut off.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  logLine(buf);
}

}  // namespace util
