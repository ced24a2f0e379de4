/*
 * Tells whether the executable is older than the sources it sits beside. runtimeStaleness takes a
 * root, which agentSourceRoot can supply, has Walk find the newest modification time below it and
 * compares that with the build time. A known result is kept in one process-wide slot under
 * gCacheMu; the zero time stands for "unknown" throughout.
 */
#include "ops/buildstamp.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/build_info.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {
namespace {
// Guards the slot below. It is held only to read or store a record, not during the walk, so
// callers that find no fresh record at the same moment each scan.
std::mutex gCacheMu;
bool gHaveCache = false;
buildStaleness gCache;
util::SteadyTime gCacheAt;

util::WallTime statTime(const struct stat& st) {
  return util::fromUnixNanos((int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
}

bool countedSource(const std::string& name) {
  if (name.ends_with("_test.cpp")) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = util::toLower(std::string_view(name).substr(dot));
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".jsx" || ext == ".css" || ext == ".mjs";
}

// Compares the folder's own name in lower case, so "Build" is skipped as well.
bool skippedFolder(const std::string& name) {
  static const char* kSkip[] = {"node_modules", ".git",        "dist",    "artifacts", "build",     ".venv",
                                "venv",         "__pycache__", "uploads", "worktrees", ".bak-scale"};
  std::string n = util::toLower(name);
  for (const char* s : kSkip)
    if (n == s) return true;
  return false;
}

struct Walk {
  int counted = 0;
  util::WallTime newest{};
  bool have = false;

  void dir(const std::string& path) {
    // This also covers the starting folder: a root itself named "dist" yields no files.
    if (skippedFolder(util::baseName(path))) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // Sorted so that the same files are counted each time the limit cuts a scan short; readdir
    // promises no order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (counted >= kSourceScanLimit) return;
      std::string p = util::joinPath(path, n);
      struct stat st;
      // lstat keeps the walk from following symbolic links, so a link back to a parent folder
      // cannot make it loop.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dir(p);
        continue;
      }
      if (!countedSource(n)) continue;
      ++counted;
      util::WallTime t = statTime(st);
      if (!have || t > newest) {
        newest = t;
        have = true;
      }
    }
  }
};
}  // namespace

std::string stampTime(util::WallTime t) {
  if (t == util::WallTime{}) return "0001-01-01T00:00:00Z";
  return util::rfc3339Nano(t);
}

ordered_json buildStaleness::toJSON() const {
  ordered_json j = ordered_json::object();
  j["built_at"] = stampTime(BuiltAt);
  j["source_at"] = stampTime(SourceAt);
  if (BehindSec != 0) j["behind_sec"] = BehindSec;
  j["stale"] = Stale;
  j["known"] = Known;
  return j;
}

util::WallTime binaryBuiltAt() {
  // A static initialiser runs once even with concurrent first callers, so a binary replaced on
  // disk later does not change the answer.
  static const util::WallTime built = [] {
    // The commit time stands for the build only when the tree was that
    // commit; otherwise the executable's modification time does.
    if (util::buildTreeClean()) {
      if (auto t = util::parseRFC3339(util::buildCommitTime())) return *t;
    }
    std::string exe = util::executablePath();
    struct stat st;
    if (!exe.empty() && ::stat(exe.c_str(), &st) == 0) return statTime(st);
    return util::WallTime{};
  }();
  return built;
}

util::WallTime sourceNewestAt(const std::string& root) {
  Walk w;
  w.dir(root);
  return w.have ? w.newest : util::WallTime{};
}

std::string agentSourceRoot() {
  std::string exe = util::executablePath();
  if (exe.empty()) return "";
  std::string d = util::dirName(exe);
  // For /a/b/c/agent this tries /a/b/c, /a/b and /a, stopping early when a folder is its own
  // parent.
  for (int i = 0; i < 3; ++i) {
    struct stat st;
    if (::stat(util::joinPath(d, "webroot-src").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    std::string up = util::dirName(d);
    if (up == d) break;
    d = up;
  }
  return "";
}

buildStaleness runtimeStaleness(const std::string& root, util::WallTime builtAt) {
  {
    std::lock_guard lk(gCacheMu);
    if (gHaveCache && util::steadyNow() - gCacheAt < std::chrono::seconds(60)) return gCache;
  }
  buildStaleness r;
  r.BuiltAt = builtAt;
  // The early returns leave Known false and store nothing, so an unknown result is worked out
  // again at the next call.
  if (root.empty() || r.BuiltAt == util::WallTime{}) return r;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return r;
  util::WallTime src = sourceNewestAt(root);
  if (src == util::WallTime{}) return r;
  r.SourceAt = src;
  r.Known = true;
  auto behind = src - r.BuiltAt;
  // Strictly more: sources 1800 s newer are not stale and BehindSec stays 0, while 1801 s sets
  // Stale and BehindSec to 1801.
  if (behind > std::chrono::seconds(kStaleAfterSeconds)) {
    r.Stale = true;
    r.BehindSec = std::chrono::duration_cast<std::chrono::seconds>(behind).count();
  }
  std::lock_guard lk(gCacheMu);
  gCache = r;
  gCacheAt = util::steadyNow();
  gHaveCache = true;
  return r;
}

void resetStalenessCacheForTest() {
  std::lock_guard lk(gCacheMu);
  gHaveCache = false;
}

}  // namespace ops
