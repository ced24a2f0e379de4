#include "util/path_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "temp_dir.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A price file and a folder of "quota_*.json" files beside other files that
// change often; each change is made, then one look must report it (or not),
// and a second look must find nothing left.
TEST(PathWatch, ReportsEachChangeOfWhatItWatchesAndNothingElse) {
  TempDir d;
  const std::string prices = d / "state/pricing.json", quotas = d / "state/quota";
  fs::create_directories(d / "state");
  put(prices, "{}");
  put(d / "real.json", "{}");
  const std::vector<WatchedPath> paths = {WatchedPath::file(prices), WatchedPath::entries(quotas, "quota_", ".json")};
  PathWatch w;
  EXPECT_TRUE(w.changed(paths)) << "the first look";
  EXPECT_FALSE(w.changed(paths)) << "nothing changed";

  const struct {
    const char* what;
    std::function<void()> act;
    bool reported;
  } cases[] = {
      {"the price file written in place", [&] { put(prices, R"({"a":1})"); }, true},
      {"another file beside it", [&] { put(d / "state/usage_cache.json", "{}"); }, false},
      {"the quota folder made (empty)", [&] { fs::create_directories(quotas); }, true},
      {"a quota file written in the new folder", [&] { put(quotas + "/quota_grok.json", "{}"); }, true},
      {"a quota file written again", [&] { put(quotas + "/quota_grok.json", R"({"x":1})"); }, true},
      {"the history beside the quota files", [&] { put(quotas + "/quota_history.jsonl", "{}\n"); }, false},
      {"the price file replaced by a rename",
       [&] {
         put(d / "state/p.tmp", "{}");
         fs::rename(d / "state/p.tmp", prices);
       },
       true},
      {"the replacement written in place", [&] { put(prices, R"({"b":2})"); }, true},
      {"a quota file removed", [&] { fs::remove(quotas + "/quota_grok.json"); }, true},
      {"the price file removed", [&] { fs::remove(prices); }, true},
      {"the price file made again", [&] { put(prices, "{}"); }, true},
      {"the quota folder removed", [&] { fs::remove_all(quotas); }, true},
      {"the quota folder and a file made again",
       [&] {
         fs::create_directories(quotas);
         put(quotas + "/quota_glm.json", "{}");
       },
       true},
  };
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(w.changed(paths), c.reported) << c.what;
    EXPECT_FALSE(w.changed(paths)) << c.what << ", looked at again";
  }
}

// The price file may be a link: writing its target in place is a change.
TEST(PathWatch, ALinkedFileIsWatchedThroughItsTarget) {
  TempDir d;
  put(d / "target.json", "{}");
  fs::create_symlink(d / "target.json", d / "pricing.json");
  const std::vector<WatchedPath> paths = {WatchedPath::file(d / "pricing.json")};
  PathWatch w;
  ASSERT_TRUE(w.changed(paths));
  ASSERT_FALSE(w.changed(paths));
  put(d / "target.json", R"({"a":1})");
  EXPECT_TRUE(w.changed(paths));
}

// Paths under folders that do not exist yet are watched from the nearest
// one that does; other paths are a change in themselves.
TEST(PathWatch, MissingFoldersAndOtherPaths) {
  TempDir d;
  const std::vector<WatchedPath> paths = {WatchedPath::file(d / "a/b/pricing.json")};
  PathWatch w;
  ASSERT_TRUE(w.changed(paths));
  EXPECT_FALSE(w.changed(paths));
  fs::create_directories(d / "a/b");
  EXPECT_TRUE(w.changed(paths)) << "the folders appeared";
  EXPECT_FALSE(w.changed(paths));
  put(d / "a/b/pricing.json", "{}");
  EXPECT_TRUE(w.changed(paths)) << "the file appeared";
  EXPECT_FALSE(w.changed(paths));
  EXPECT_TRUE(w.changed({WatchedPath::file(d / "other.json")})) << "another path";
  EXPECT_FALSE(w.changed({WatchedPath::file(d / "other.json")}));
}

}  // namespace
}  // namespace util
