/*
 * Checks how a running build's age is judged against the newest source file under a root folder.
 * The tests fill a temporary tree with files whose modification times are set relative to one
 * fixed build time, then ask for the newest source time or the staleness verdict. A verdict can be
 * kept for the whole process, so the fixture clears it before and after each test, and a test that
 * needs a second fresh verdict clears it in between.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ops/buildstamp.hpp"
#include "util/json.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;

namespace {
const util::WallTime kBuilt = util::fromUnixSeconds(1'800'000'000);

void touch(const std::string& path, util::WallTime t) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
  timespec ts[2];
  int64_t ns = util::unixNanos(t);
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

struct Stamp : ::testing::Test {
  void SetUp() override { ops::resetStalenessCacheForTest(); }
  void TearDown() override { ops::resetStalenessCacheForTest(); }
};
}  // namespace

TEST_F(Stamp, StaleOnlyPastThirtyMinutes) {
  TempDir t;
  touch(t / "src/a.cpp", kBuilt + 29min);
  auto r = ops::runtimeStaleness(t.path, kBuilt);
  EXPECT_TRUE(r.Known);
  EXPECT_FALSE(r.Stale);
  EXPECT_EQ(util::jsonEncode(r.toJSON()),
            R"({"built_at":"2027-01-15T08:00:00Z","source_at":"2027-01-15T08:29:00Z","stale":false,"known":true})");

  // Without this reset the verdict reached for a.cpp alone would be reused and b.hpp would go
  // unnoticed.
  ops::resetStalenessCacheForTest();
  touch(t / "src/b.hpp", kBuilt + 31min);
  r = ops::runtimeStaleness(t.path, kBuilt);
  EXPECT_TRUE(r.Stale);
  // The newest file is 31 minutes past the build, and 31 * 60 = 1860 seconds.
  EXPECT_EQ(r.BehindSec, 1860);
  EXPECT_EQ(r.toJSON()["behind_sec"], 1860);
}

TEST_F(Stamp, SkippedFoldersTestsAndExtensions) {
  TempDir t;
  touch(t / "a.cpp", kBuilt);
  touch(t / "node_modules/x.cpp", kBuilt + 2h);
  touch(t / "Build/y.hpp", kBuilt + 2h);
  touch(t / "tests/z_test.cpp", kBuilt + 2h);
  touch(t / "notes.txt", kBuilt + 2h);
  // The four files dated two hours later are passed over, so a.cpp decides the answer.
  EXPECT_EQ(ops::sourceNewestAt(t.path), kBuilt);
  touch(t / "web/site.CSS", kBuilt + 1h);
  EXPECT_EQ(ops::sourceNewestAt(t.path), kBuilt + 1h);
}

TEST_F(Stamp, UnknownWithoutSource) {
  TempDir t;
  auto r = ops::runtimeStaleness("", kBuilt);
  EXPECT_EQ(util::jsonEncode(r.toJSON()),
            R"({"built_at":"2027-01-15T08:00:00Z","source_at":"0001-01-01T00:00:00Z","stale":false,"known":false})");
  r = ops::runtimeStaleness(t / "missing", kBuilt);
  EXPECT_FALSE(r.Known);
  r = ops::runtimeStaleness(t.path, kBuilt);  // a folder without source files
  EXPECT_FALSE(r.Known);
}

TEST_F(Stamp, KnownResultIsReusedForAMinute) {
  TempDir t;
  touch(t / "a.cpp", kBuilt + 1h);
  // The next call passes an empty root, which alone gives an unknown verdict, so its true can come
  // from nothing but this kept result.
  EXPECT_TRUE(ops::runtimeStaleness(t.path, kBuilt).Stale);
  // Another root within 60 s gets the kept result.
  EXPECT_TRUE(ops::runtimeStaleness("", kBuilt).Stale);
}
