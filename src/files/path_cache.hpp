#pragma once
// Path lists resolved on disk (links followed as far as the path exists),
// kept for a short while: every file request builds a deny list, and
// resolving some fifty paths each time would cost more than the request.
// A list is resolved again when what it is made of changes (another home,
// a setting), once it is older than a few seconds, and at once when a
// folder a path of it lies in has changed since: the home folder and every
// folder between it and a path, or a path's own folder outside the home
// (a credential created, swapped for a link or linked in there counts from
// the next request on, however deep it lies).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace files {

class ResolvedPaths {
 public:
  using Resolve = std::vector<std::string> (*)(const std::vector<std::string>& raw);
  explicit ResolvedPaths(Resolve resolve) : resolve_(resolve) {}

  // `raw` resolved, from the cache while it holds.
  std::vector<std::string> get(const std::vector<std::string>& raw);

  // A watched folder's identity and last change (zero when it is missing).
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  const Resolve resolve_;
  std::mutex mu_;
  bool valid_ = false;
  std::vector<std::string> raw_, resolved_;
  std::shared_ptr<const std::vector<std::string>> folders_;  // watched for `raw_`
  std::vector<Stamp> stamps_;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace files
