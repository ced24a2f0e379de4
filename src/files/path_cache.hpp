#pragma once
// Path lists resolved on disk (links followed as far as the path exists),
// kept for a short while: every file request builds a deny list, and
// resolving some fifty paths each time would cost more than the request.
// A list is resolved again when what it is made of changes (another home,
// a setting), once it is older than a few seconds, and at once when the
// home folder has changed since (a credential created or linked in there
// counts from the next request on).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace files {

class ResolvedPaths {
 public:
  using Resolve = std::vector<std::string> (*)(const std::vector<std::string>& raw);
  explicit ResolvedPaths(Resolve resolve) : resolve_(resolve) {}

  // `raw` resolved, from the cache while it holds.
  std::vector<std::string> get(const std::vector<std::string>& raw);

  // The home folder's identity and last change.
  struct HomeStamp {
    uint64_t dev = 0, ino = 0;
    int64_t mtimeNs = 0;
    bool operator==(const HomeStamp&) const = default;
  };

 private:
  const Resolve resolve_;
  std::mutex mu_;
  bool valid_ = false;
  std::vector<std::string> raw_, resolved_;
  std::optional<HomeStamp> home_;
  std::chrono::steady_clock::time_point at_;
  uint64_t generation_ = 0;
};

// Makes every cached list stale (tests that move on past the interval).
void expireResolvedPathsForTest();

}  // namespace files
