#include "files/path_cache.hpp"

#include <sys/stat.h>

#include <ctime>
#include <set>

#include "files/roots.hpp"
#include "util/statepaths.hpp"

namespace files {

namespace {

constexpr auto kFresh = std::chrono::seconds(2);
// A folder's change time is kept in coarse ticks: a change this recent may
// share its time with one still to come, so it is not trusted to show one.
constexpr int64_t kSettledNs = 50'000'000;

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// The folders' stamps; `settled` when a later change will show in each.
std::vector<ResolvedPaths::Stamp> stampsOf(const std::vector<std::string>& folders, bool& settled) {
  settled = true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::vector<ResolvedPaths::Stamp> out;
  out.reserve(folders.size());
  for (const auto& f : folders) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      out.push_back({});
      continue;
    }
    if (nanos(now) - nanos(st.st_mtim) < kSettledNs) settled = false;
    out.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino), nanos(st.st_mtim)});
  }
  return out;
}

// The folders whose change makes a list of `raw` stale, the home folder
// first.
std::vector<std::string> watchedFolders(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& f) {
    if (seen.insert(f).second) out.push_back(f);
  };
  const std::string home = util::homeDir().empty() ? "" : absClean(util::homeDir());
  if (!home.empty()) add(home);
  for (const auto& r : raw) {
    std::string p = absClean(r);
    if (p.empty() || p == "/") continue;
    std::string parent = parentOf(p);
    if (home.empty() || home == "/" || !underRoot(home, parent)) {
      add(parent);
      continue;
    }
    for (; parent != home && parent != "/"; parent = parentOf(parent)) add(parent);
  }
  return out;
}

}  // namespace

std::vector<std::string> ResolvedPaths::get(const std::vector<std::string>& raw) {
  std::shared_ptr<const std::vector<std::string>> folders;
  {
    std::lock_guard lk(mu_);
    if (raw_ == raw) folders = folders_;
  }
  if (!folders) folders = std::make_shared<const std::vector<std::string>>(watchedFolders(raw));
  bool settled = false;
  auto stamps = stampsOf(*folders, settled);  // before resolving: a change meanwhile shows next time
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    if (valid_ && raw_ == raw && stamps_ == stamps && now - at_ < kFresh) return resolved_;
  }
  auto resolved = resolve_(raw);
  std::lock_guard lk(mu_);
  valid_ = settled;
  raw_ = raw;
  resolved_ = resolved;
  folders_ = std::move(folders);
  stamps_ = std::move(stamps);
  at_ = now;
  return resolved;
}

}  // namespace files
