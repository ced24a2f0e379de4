#include "files/path_cache.hpp"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "util/statepaths.hpp"

namespace files {

namespace {

constexpr auto kFresh = std::chrono::seconds(2);
// A folder's change time is kept in coarse ticks: a change this recent may
// share its time with one still to come, so it is not trusted to show one.
constexpr int64_t kSettledNs = 50'000'000;

std::atomic<uint64_t> gGeneration{0};

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The home folder's stamp; `settled` when a later change will show in it.
std::optional<ResolvedPaths::HomeStamp> homeStamp(bool& settled) {
  settled = true;
  std::string home = util::homeDir();
  struct stat st {};
  if (home.empty() || ::stat(home.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  settled = nanos(now) - nanos(st.st_mtim) >= kSettledNs;
  return ResolvedPaths::HomeStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), nanos(st.st_mtim)};
}

}  // namespace

std::vector<std::string> ResolvedPaths::get(const std::vector<std::string>& raw) {
  bool settled = false;
  auto home = homeStamp(settled);  // before resolving: a change meanwhile shows next time
  auto now = std::chrono::steady_clock::now();
  uint64_t generation = gGeneration.load();
  {
    std::lock_guard lk(mu_);
    if (valid_ && raw_ == raw && home_ == home && generation_ == generation && now - at_ < kFresh) return resolved_;
  }
  auto resolved = resolve_(raw);
  std::lock_guard lk(mu_);
  valid_ = settled;
  raw_ = raw;
  resolved_ = resolved;
  home_ = home;
  at_ = now;
  generation_ = generation;
  return resolved;
}

void expireResolvedPathsForTest() { ++gGeneration; }

}  // namespace files
