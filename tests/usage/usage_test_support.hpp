#pragma once
// Shared bits of the usage tests: a temporary folder used as the usage home
// and the state folder, and small file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "../util/temp_dir.hpp"
#include "usage/usage_cache.hpp"
#include "util/env.hpp"
#include "util/files.hpp"

namespace usage_test {

inline std::string fixture(const std::string& name) {
  return std::string(AGENT_SOURCE_DIR) + "/tests/usage/fixtures/" + name;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
  util::ensureDir(util::dirName(path), 0700);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void appendAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

inline int64_t mtimeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
}

inline int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

inline void setMTime(const std::string& path, int64_t unixSeconds) {
  struct timespec ts[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// A usage home and a state folder of the test's own, with a clean usage state.
struct UsageHome {
  TempDir dir;
  std::string home = dir.path + "/home";
  std::string state = dir.path + "/state";
  env::ScopedOverride roots{"QUORVEL_BETA_USAGE_ROOTS", home};
  env::ScopedOverride xdg{"XDG_STATE_HOME", state};
  env::ScopedOverride pricing{"QUORVEL_BETA_PRICING", std::nullopt};
  UsageHome() { usage::resetUsageStateForTest(); }
  ~UsageHome() { usage::resetUsageStateForTest(); }
  std::string claude(const std::string& rel) const { return home + "/.claude/projects/" + rel; }
};

}  // namespace usage_test
