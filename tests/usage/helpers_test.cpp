/*
 * Checks three helpers: ISO time parsing, atomic file writes and line scanning. Times run from a
 * table through parsing and back to text. The file tests each work in a fresh temporary folder;
 * the atomic write ones list it afterwards, so a leftover temporary file shows up as an extra
 * name.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "usage/iso_time.hpp"
#include "usage_test_support.hpp"
#include "util/lines.hpp"

namespace usage {
namespace {

using namespace usage_test;

// A folder that cannot be opened gives an empty set, which fails the comparisons below.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

TEST(ParseISO, KeepsTheWrittenOffsetAndNeverFails) {
  // unixSec and offset are compared only when set is true; written is compared in both cases, and
  // an unset time prints as year one.
  struct Case {
    const char* text;
    bool set;
    int64_t unixSec;
    int32_t offset;
    const char* written;
  };
  const Case cases[] = {
      {"2026-06-26T10:00:00Z", true, 1782468000, 0, "2026-06-26T10:00:00Z"},
      {"2026-06-26T12:00:00.123456789+02:00", true, 1782468000, 7200, "2026-06-26T12:00:00.123456789+02:00"},
      {"2026-06-26T05:00:00-05:00", true, 1782468000, -18000, "2026-06-26T05:00:00-05:00"},
      {"2026-06-26", false, 0, 0, "0001-01-01T00:00:00Z"},
      {"yesterday", false, 0, 0, "0001-01-01T00:00:00Z"},
      {"", false, 0, 0, "0001-01-01T00:00:00Z"},
      // Beyond what a nanosecond count holds: no time rather than a wrapped one.
      {"9999-12-31T23:59:59Z", false, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    IsoTime t = parseISO(c.text);
    EXPECT_EQ(t.set, c.set) << c.text;
    if (c.set) {
      // Dividing drops the fraction. 12:00 at +02:00 is 10:00 UTC, so it shares its seconds with
      // the first case and differs in offset.
      EXPECT_EQ(t.ns / 1'000'000'000, c.unixSec) << c.text;
      EXPECT_EQ(t.offset, c.offset) << c.text;
    }
    EXPECT_EQ(isoText(t), c.written) << c.text;
  }
  // The date in the written offset, not in UTC.
  EXPECT_EQ(isoDate(parseISO("2026-06-27T00:30:00+02:00")), "2026-06-27");
}

TEST(AtomicWrite, CreatesThePrivateFolderAndFileAndLeavesNoTemporaryFile) {
  TempDir d;
  const std::string dir = d.path + "/a/b";
  const std::string target = dir + "/state.json";
  // Neither a nor b exists yet; the write has to create both.
  ASSERT_TRUE(util::writeFileAtomic(target, "new", 0600));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(dir), std::set<std::string>{"state.json"});
}

TEST(AtomicWrite, AFailedRenameLeavesTheOldTargetAndNoTemporaryFile) {
  TempDir d;
  // A non-empty folder at the target's path makes the rename fail.
  const std::string target = d.path + "/cache.json";
  writeAll(target + "/keep", "old");
  EXPECT_FALSE(util::writeFileAtomic(target, "new", 0600));
  EXPECT_EQ(names(d.path), std::set<std::string>{"cache.json"});
  EXPECT_EQ(readAll(target + "/keep"), "old");
}

TEST(ScanLines, PassesALastLineWithoutNewline) {
  TempDir d;
  writeAll(d / "f", "a\n\nlast");
  std::vector<std::string> got;
  // Each view is copied into a string, so the check does not depend on the scanner's buffer.
  util::scanLines(d / "f", [&](std::string_view l) { got.emplace_back(l); });
  // Lines keep their newline, so an empty line arrives as a lone newline and only the unfinished
  // last one has none.
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "\n", "last"}));
}

}  // namespace
}  // namespace usage
