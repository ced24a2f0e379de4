// The store loader (damaged files go aside, logged, never overwritten), the
// names of the atomic writer's temporaries (long names fit, the sweep takes
// only its own stale ones) and the owner-only state folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "temp_dir.hpp"
#include "util/file_probe.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/temp_names.hpp"

namespace {

using namespace std::literals;

// Finds the copies by name alone: entries of the store's folder that begin with its file name plus
// .corrupt-. Sorted, because directory_iterator gives no fixed order.
std::vector<std::string> asideCopies(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix = util::baseName(path) + ".corrupt-";
  for (const auto& e : std::filesystem::directory_iterator(util::dirName(path)))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ASSERT_TRUE returns only from this helper, so after a failed write the calling test is marked
// failed but runs on.
void writeRaw(const std::string& path, std::string_view bytes) { ASSERT_TRUE(util::writeFileAtomic(path, bytes)); }

// A store of named numbers: every member must be a number.
util::StoreLoad loadNumbers(const std::string& path, std::map<std::string, int64_t>& out) {
  // Emptied first, so that entries of an earlier load cannot pass for this one's when the file is
  // missing or cannot be parsed.
  out.clear();
  // The decoder's return value is the verdict: an empty string accepts the document, other text
  // marks the store as damaged and appears in brackets in the log line. The last setting is the
  // size cap, 1048576 bytes.
  return util::loadJSONStore(path, {"numbers", util::StoreShape::Object, 1u << 20}, [&](const json& doc) {
    std::string damage;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it->is_number_integer()) {
        damage = "a member that is not a number";
        // Goes on after a bad member so that the good ones are kept: {"a":1,"b":"two","c":3} still
        // yields a and c, the 2 kept records expected below.
        continue;
      }
      out[it.key()] = it->get<int64_t>();
    }
    return damage;
  });
}

TEST(StoreFile, DamagedFilesAreMovedAsideAndLogged) {
  const std::string good = R"({"a":1,"b":2})";
  struct Case {
    const char* name;
    std::string bytes;
    size_t keptRecords;  // what the decoder could still read
    const char* why;     // in the log line
  };
  // Each row should fail for its own reason. The nested one has 5 + 400000 + 1 = 400006 bytes,
  // well below the cap, so its depth is what gets refused; the last one passes 1048576 with its
  // 1100000 letters alone.
  const Case cases[] = {
      {"truncated", good.substr(0, 8), 0, "(not JSON)"},
      {"garbage", "\x01\x02 not json at all", 0, "(not JSON)"},
      {"empty", "", 0, "(empty)"},
      {"wrong top-level type", "[1,2]", 0, "(not a JSON object)"},
      {"trailing bytes", good + "}", 0, "(not JSON)"},
      {"wrong type record", R"({"a":1,"b":"two","c":3})", 2, "(a member that is not a number)"},
      {"nested too deeply", "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}", 0,
       "(nested too deeply)"},
      {"larger than the cap", "{\"a\":\"" + std::string(1100000, 'x') + "\"}", 0, "(larger than 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string path = t / "numbers.json";
    writeRaw(path, c.bytes);
    std::map<std::string, int64_t> got;
    // Capturing starts after the file is written and ends right after the load, so the newline
    // count below covers that one call.
    testing::internal::CaptureStderr();
    auto load = loadNumbers(path, got);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(load, util::StoreLoad::Damaged);
    EXPECT_EQ(got.size(), c.keptRecords);
    EXPECT_FALSE(util::fileExists(path));
    auto aside = asideCopies(path);
    // Must hold before aside[0] is used; an ASSERT leaves the test here instead of reading past an
    // empty vector.
    ASSERT_EQ(aside.size(), 1u);
    // "<file>.corrupt-20261216T210000Z", holding the original bytes.
    std::string stamp = aside[0].substr(path.size() + std::string(".corrupt-").size());
    // Eight date digits, the T at index 8, six time digits and the Z: 8 + 1 + 6 + 1 = 16.
    EXPECT_EQ(stamp.size(), 16u) << stamp;
    EXPECT_EQ(stamp[8], 'T');
    EXPECT_EQ(stamp.back(), 'Z');
    EXPECT_EQ(util::readFile(aside[0]).value_or("?"), c.bytes);
    EXPECT_NE(log.find("numbers: " + path + " is damaged " + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("moved aside to " + aside[0]), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST(StoreFile, GoodAndMissingFilesStayWhereTheyAre) {
  TempDir t;
  std::string path = t / "numbers.json";
  std::map<std::string, int64_t> got;
  // Missing is told apart from Damaged: there is nothing to move aside.
  EXPECT_EQ(loadNumbers(path, got), util::StoreLoad::Missing);
  writeRaw(path, R"({"a":1})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadNumbers(path, got), util::StoreLoad::Loaded);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got.at("a"), 1);
  EXPECT_TRUE(asideCopies(path).empty());
}

// The file is read in place into a buffer of its size: every size around
// the read steps arrives whole, up to the cap itself, and a file whose size
// the system does not tell (a /proc file says 0) is still read to its end.
TEST(StoreFile, EverySizeUpToTheCapArrivesWhole) {
  const size_t cap = 200000;
  TempDir t;
  std::string path = t / "text";
  // The sizes lie just below, at and just above 64 KiB, then one byte past twice that. The cap is
  // the largest size accepted and cap + 1 the smallest refused.
  for (size_t n : {size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(131073), cap, cap + 1}) {
    SCOPED_TRACE(n);
    std::string bytes(n, 'x');
    // Marks the text every 4093 bytes (a at 0, l at 4093), so that a block landing at the wrong
    // offset shows up, which a run of one letter would hide.
    for (size_t i = 0; i < n; i += 4093) bytes[i] = char('a' + i % 26);
    writeRaw(path, bytes);
    std::string got;
    testing::internal::CaptureStderr();
    auto load = util::loadStore(path, "text", cap, [&](std::string_view b) {
      got.assign(b);
      return std::string();
    });
    std::string log = testing::internal::GetCapturedStderr();
    if (n <= cap) {
      EXPECT_EQ(load, util::StoreLoad::Loaded);
      EXPECT_EQ(got, bytes);
    } else {
      EXPECT_EQ(load, util::StoreLoad::Damaged);
      EXPECT_NE(log.find("larger than 200000 bytes"), std::string::npos) << log;
    }
  }
  std::string status;
  EXPECT_EQ(util::loadStore("/proc/self/status", "status", 1u << 20,
                            [&](std::string_view b) {
                              status.assign(b);
                              return std::string();
                            }),
            util::StoreLoad::Loaded);
  // This field comes after many others, so finding it shows that the read went on past the first
  // lines.
  EXPECT_NE(status.find("\nThreads:"), std::string::npos) << status;
}

TEST(StoreFile, AnEarlierCopyAsideIsNeverReplaced) {
  TempDir t;
  std::string path = t / "numbers.json";
  std::map<std::string, int64_t> got;
  testing::internal::CaptureStderr();
  // None of the words is JSON, so each load moves the file away and frees the path for the next
  // write. The loads can fall within one second, where the time stamp alone would give the copies
  // the same name.
  for (const char* bytes : {"first", "second", "third"}) {
    writeRaw(path, bytes);
    EXPECT_EQ(loadNumbers(path, got), util::StoreLoad::Damaged);
  }
  testing::internal::GetCapturedStderr();
  auto aside = asideCopies(path);
  ASSERT_EQ(aside.size(), 3u);
  // Compared as a set, since the sorted names need not follow the order of the writes.
  std::set<std::string> contents;
  for (const auto& a : aside) contents.insert(util::readFile(a).value_or(""));
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second", "third"}));
}

TEST(StoreFile, TextStoresRejectWhatTheyCouldNotHaveWritten) {
  TempDir t;
  std::string path = t / ".account";
  // The sv suffix keeps the literal's full length, so the zero byte belongs to the rejected
  // characters; as a plain C string the list would end before it.
  auto oneWord = [](std::string_view v) { return v.find_first_of(" \t\n\x00"sv) == std::string_view::npos; };
  std::string out;
  writeRaw(path, "  acme \n");
  // The check has to see trimmed text: the file holds spaces and a newline, which oneWord refuses,
  // yet it loads as acme.
  EXPECT_EQ(util::loadTextStore(path, "org", 1024, oneWord, out), util::StoreLoad::Loaded);
  EXPECT_EQ(out, "acme");
  writeRaw(path, "two\nlines");
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::loadTextStore(path, "org", 1024, oneWord, out), util::StoreLoad::Damaged);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("org: " + path + " is damaged"), std::string::npos);
  // out still held acme from the load before, so a refused store must clear it.
  EXPECT_EQ(out, "");
  EXPECT_EQ(asideCopies(path).size(), 1u);
}

TEST(StoreFile, ADirectoryInTheStoresPlaceIsLeftAlone) {
  TempDir t;
  std::string path = t / "numbers.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::map<std::string, int64_t> got;
  testing::internal::CaptureStderr();
  // The result is the same as for a damaged file, but the folder stays under its name and no copy
  // appears.
  EXPECT_EQ(loadNumbers(path, got), util::StoreLoad::Damaged);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(asideCopies(path).empty());
}

TEST(TempNames, LongNamesFitAndStayRecognisable) {
  // The ending -XXXXXX.tmp takes 11 characters. With the 255 bytes Linux allows for a name, a base
  // of 244 just fits whole and 245 is the first that must be shortened.
  for (size_t len : {1u, 200u, 236u, 244u, 245u, 250u, 255u}) {
    SCOPED_TRACE(len);
    std::string base(len, 'n');
    std::string tmpl = util::atomicTempTemplate(base);
    EXPECT_LE(tmpl.size(), util::kNameMax);
    EXPECT_TRUE(tmpl.ends_with("-XXXXXX.tmp"));
    // Swaps the last 10 characters, XXXXXX.tmp, for a filled-in ending, which gives a name such as
    // a real temporary would have.
    std::string made = tmpl.substr(0, tmpl.size() - 10) + "a1B2c3.tmp";
    EXPECT_TRUE(util::isAtomicTempName(made, base));
    EXPECT_TRUE(util::isAtomicTempName(made));
    // Another base of the same length, so a match on length or ending alone would fail here.
    EXPECT_FALSE(util::isAtomicTempName(made, "m" + base.substr(1)));

    // Replacing a file of that name works through the atomic writer.
    TempDir t;
    std::string path = t / base;
    ASSERT_TRUE(util::writeFileAtomic(path, "one"));
    auto again = util::writeFileAtomic(path, "two");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(util::readFile(path).value_or(""), "two");
    // The one entry is the target itself: neither write left its temporary behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path), {}), 1);
  }
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // é
  std::string name = util::siblingTempName(".", wide, ".part-" + std::string(12, 'z'));
  EXPECT_LE(name.size(), util::kNameMax);
  // Takes off the leading dot (1) and the ending (6 for .part- plus 12 letters) to get the length
  // of the base part. Each é is two bytes, so an odd length would mean half a character.
  EXPECT_EQ((name.size() - 1 - 18) % 2, 0u);
}

TEST(TempNames, TheSweepTakesOnlyOurStaleTemporaries) {
  TempDir t;
  // Backdates a file instead of waiting: utimes takes the access time first and the modification
  // time second, and both are set to the same moment.
  auto age = [&](const std::string& name, int seconds) {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds;
    tv[1] = tv[0];
    ASSERT_EQ(::utimes((t / name).c_str(), tv), 0) << name;
  };
  struct Case {
    std::string name;
    int ageSeconds;
    bool swept;
  };
  // The rows kept for their names are 600 seconds old, so age cannot be what saves them. The 5 and
  // 120 second rows hold the age limit between those two values.
  const std::vector<Case> cases = {
      {"devices.json-Ab3dE9.tmp", 600, true},  {"audit.json-zzzzzz.tmp", 120, true},
      {"devices.json-Ab3dE0.tmp", 5, false},                                 // a write may be in progress
      {"notes-Ab3dE9.txt", 600, false},                                      // not a temporary
      {"devices.json-Ab3.tmp", 600, false},                                  // not six characters
      {"devices.json-Ab_dE9.tmp", 600, false},                               // not letters and digits
      {"devices.json.tmp", 600, false},        {"-Ab3dE9.tmp", 600, false},  // no base
      {"s12-AbCdEfGhIjKl.tmp", 600, false},                                  // the snapshot writer's own
  };
  for (const auto& c : cases) {
    writeRaw(t / c.name, "x");
    age(c.name, c.ageSeconds);
  }
  // The folder and the link carry names that fit the pattern, but neither is a regular file, so
  // both must stay.
  ASSERT_EQ(::mkdir((t / "dir.json-Qq1Qq1.tmp").c_str(), 0700), 0);
  age("dir.json-Qq1Qq1.tmp", 600);
  ASSERT_EQ(::symlink((t / "devices.json-Ab3dE9.tmp").c_str(), (t / "link.json-Ll1Ll1.tmp").c_str()), 0);

  // Counts removed files: the two rows marked true.
  EXPECT_EQ(util::sweepStaleTemps(t.path), 2);
  for (const auto& c : cases) EXPECT_EQ(util::fileExists(t / c.name), !c.swept) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(t / "dir.json-Qq1Qq1.tmp"));
  // The link's target was swept, so the link now dangles; is_symlink looks at the link itself and
  // still finds it.
  EXPECT_TRUE(std::filesystem::is_symlink(t / "link.json-Ll1Ll1.tmp"));

  // With a base: only that file's temporaries.
  writeRaw(t / "a.json-111111.tmp", "x");
  writeRaw(t / "b.json-222222.tmp", "x");
  // Both are equally old, so only the base can tell them apart.
  age("a.json-111111.tmp", 600);
  age("b.json-222222.tmp", 600);
  EXPECT_EQ(util::sweepStaleTemps(t.path, "a.json"), 1);
  EXPECT_FALSE(util::fileExists(t / "a.json-111111.tmp"));
  EXPECT_TRUE(util::fileExists(t / "b.json-222222.tmp"));
}

TEST(StateFolder, OwnerOnlyWhoeverMadeItFirst) {
  TempDir t;
  std::string made = t / "a/b/state";
  ASSERT_TRUE(util::ensurePrivateDir(made));
  EXPECT_EQ(modeOf(made), 0700u);
  // The parent created on the way is as private as the folder asked for.
  EXPECT_EQ(modeOf(t / "a/b"), 0700u);

  // Made open by something else: tightened, files in it too.
  std::string open = t / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask may take bits off the mode given to mkdir, so chmod sets the exact starting mode.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  writeRaw(open + "/lan_cert.pem", "cert");
  ASSERT_EQ(::chmod((open + "/lan_cert.pem").c_str(), 0644), 0);
  writeRaw(open + "/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((open + "/tool").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((open + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(util::ensurePrivateDir(open));
  util::tightenFileModes(open);
  EXPECT_EQ(modeOf(open), 0700u);
  // Group and other bits go while the owner's stay: 0644 becomes 0600, and 0755 becomes 0700, so
  // the tool can still be run.
  EXPECT_EQ(modeOf(open + "/lan_cert.pem"), 0600u);
  EXPECT_EQ(modeOf(open + "/tool"), 0700u);
}

}  // namespace
