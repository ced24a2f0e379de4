// The pairing window file: its exact form, when it counts as open, and what
// arming, rewriting and consuming do to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mesh/pair_window.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/temp_dir.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;

// Drives the pairing window through its arm, read, write and consume functions and compares the
// raw file where its exact form matters. A fake clock fixed at 1,800,000,000 seconds makes expiry
// times exact and lets a test step past them without waiting. The path lies in a folder that does
// not exist at first, so arming has to create it. Path and clock are declared before the overrides
// that use them and must stay so.
struct PairWindowTest : ::testing::Test {
  TempDir t;
  std::string path = t / "nested/pair_window.json";
  env::ScopedOverride where{"QUORVEL_BETA_PAIR_WINDOW", path};
  util::FakeClock clk{util::fromUnixSeconds(1'800'000'000)};
  util::ScopedClock useClock{clk};
};

TEST_F(PairWindowTest, ArmWritesTheRecordPrivatelyInMemberOrder) {
  ASSERT_TRUE(mesh::armPairWindow("K7Q2XM", 600s));
  // The expiry is the clock plus the lifetime: 1800000000 + 600 = 1800000600. The empty claimed
  // key is left out, not written as an empty string.
  EXPECT_EQ(util::readFile(path).value_or(""), R"({"code":"K7Q2XM","expires":1800000600,"fails":0})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(util::dirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  mesh::writePairWindow({"K7Q2XM", 1800000600, 2, "cGhvbmU=", ""});
  EXPECT_EQ(util::readFile(path).value_or(""),
            R"({"code":"K7Q2XM","expires":1800000600,"fails":2,"claimed_pub":"cGhvbmU="})");
}

TEST_F(PairWindowTest, OpenThroughItsExpirySecondOnly) {
  ASSERT_TRUE(mesh::armPairWindow("ABC123", 10s));
  // The clock now equals the expiry and the window still counts as open; one second more closes
  // it.
  clk.advance(10s);
  auto w = mesh::readPairWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Code, "ABC123");
  EXPECT_EQ(w->Expires, util::unixSeconds(clk.now()));
  clk.advance(1s);
  EXPECT_FALSE(mesh::readPairWindow());
  EXPECT_TRUE(util::fileExists(path));  // reading never removes an expired window
}

TEST_F(PairWindowTest, FilesThatAreNoWindow) {
  // The expiry 1900000000 lies after the fake clock, so the first three rows are refused for their
  // code or type and not for being out of date.
  const char* cases[] = {
      R"({"code":"","expires":1900000000,"fails":0})",  // empty code
      R"({"expires":1900000000})",                      // no code
      R"({"code":"ABC123","expires":"1900000000"})",    // wrong type
      R"({"code":"ABC123","expires":1})",               // long expired
      R"(not json)",
      R"(["ABC123"])",
  };
  // Nothing is armed in this test, so the nested folder has to be made by hand.
  ASSERT_TRUE(util::ensureDir(util::dirName(path)));
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(util::writeFileAtomic(path, c));
    EXPECT_FALSE(mesh::readPairWindow());
  }
  ::unlink(path.c_str());
  EXPECT_FALSE(mesh::readPairWindow());
}

TEST_F(PairWindowTest, RearmingResetsFailuresAndClaimedKey) {
  ASSERT_TRUE(mesh::armPairWindow("OLD111", 600s));
  mesh::writePairWindow({"OLD111", util::unixSeconds(clk.now()) + 600, 5, "cGhvbmU=", ""});
  // Confirms that the old record is readable with its five failures, so the zero further down
  // proves a reset.
  ASSERT_EQ(mesh::readPairWindow()->Fails, 5);
  ASSERT_TRUE(mesh::armPairWindow("NEW222", 60s));
  auto w = mesh::readPairWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Code, "NEW222");
  EXPECT_EQ(w->Fails, 0);
  EXPECT_EQ(w->ClaimedPub, "");
  EXPECT_EQ(w->Expires, util::unixSeconds(clk.now()) + 60);
}

TEST_F(PairWindowTest, ConsumeRemovesAndIgnoresAMissingFile) {
  ASSERT_TRUE(mesh::armPairWindow("ABC123", 600s));
  mesh::consumePairWindow();
  EXPECT_FALSE(util::fileExists(path));
  EXPECT_FALSE(mesh::readPairWindow());
  mesh::consumePairWindow();  // nothing there: no error, no crash
}

TEST_F(PairWindowTest, ArmReportsAFolderThatCannotBeMade) {
  // A regular file stands where the parent folder should be, so creating the folder fails whatever
  // the user's permissions.
  ASSERT_TRUE(util::writeFileAtomic(t / "file", "x"));
  env::ScopedOverride bad("QUORVEL_BETA_PAIR_WINDOW", t / "file/pair_window.json");
  EXPECT_FALSE(mesh::armPairWindow("ABC123", 600s));
}

}  // namespace
