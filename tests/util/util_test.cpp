/*
 * Pins the output and the refusals of the shared helpers for JSON, UTF-8, quoting, encodings,
 * time, thread bodies and staged files. The text helpers are compared with fixed strings, while
 * the calendar test takes its expected text from gmtime_r. The thread test reads what reaches
 * stderr, and the staged file test counts the files in a temporary folder.
 */
#include <gtest/gtest.h>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

TEST(Json, EncodeEscapesHtmlAndRepairsUtf8) {
  json v = {{"a", "<b>&\xE2\x80\xA8"}, {"bad", std::string("x\xFFy")}};
  // The stray byte FF becomes U+FFFD, the bytes EF BF BD. They stand in an ordinary literal
  // because a raw one would not read the escapes.
  EXPECT_EQ(util::jsonEncode(v), R"({"a":"\u003cb\u003e\u0026\u2028","bad":"x)"
                                 "\xEF\xBF\xBD"
                                 R"(y"})");
}

TEST(Json, DecodeFirstValueOnlyAndCaseInsensitiveKeys) {
  auto v = util::jsonDecodeFirst(R"({"Text":"hi","n":3} trailing)");
  ASSERT_TRUE(v);
  EXPECT_EQ(util::jstr(*v, "text").value(), "hi");
  EXPECT_EQ(util::jint(*v, "N").value(), 3);
  EXPECT_FALSE(util::jstr(*v, "missing"));
  // A missing key gives an empty optional but a wrong type throws, so callers can tell the two
  // apart.
  EXPECT_THROW(util::jstr(*v, "n"), util::JsonTypeError);
  EXPECT_FALSE(util::jsonDecodeFirst("{bad"));
}

// Numbers outside int64 must be refused, not converted (undefined for a
// double, a wrap for a large unsigned).
TEST(Json, IntegerGetterRefusesOutOfRangeNumbers) {
  // The edge is exact: 9223372036854775807 is accepted and one more is refused. A number written
  // with a fraction counts if it is whole, so 80.0 gives 80 and 2.5 throws.
  struct Case {
    const char* body;
    std::optional<int64_t> want;  // nullopt: JsonTypeError
  } cases[] = {
      {R"({"n":1e30})", std::nullopt},
      {R"({"n":-1e30})", std::nullopt},
      {R"({"n":9223372036854775808})", std::nullopt},
      {R"({"n":18446744073709551615})", std::nullopt},
      {R"({"n":9.3e18})", std::nullopt},
      {R"({"n":2.5})", std::nullopt},
      {R"({"n":80.0})", 80},
      {R"({"n":-9223372036854775808})", INT64_MIN},
      {R"({"n":9223372036854775807})", INT64_MAX},
  };
  for (auto& c : cases) {
    auto v = util::jsonDecodeFirst(c.body);
    // The refused numbers are still valid JSON: decoding succeeds and only the getter throws.
    ASSERT_TRUE(v) << c.body;
    if (c.want) {
      EXPECT_EQ(util::jint(*v, "n"), c.want) << c.body;
    } else {
      EXPECT_THROW(util::jint(*v, "n"), util::JsonTypeError) << c.body;
    }
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  // Split before the c, since a hex escape takes in every hex digit that follows it.
  std::string s =
      "ab\xC3\xA9"
      "c";  // "abéc"
  // é fills bytes 2 and 3, so a limit of 3 falls inside it and the cut moves back to 2.
  EXPECT_EQ(util::cutUTF8(s, 3), "ab");
  EXPECT_EQ(util::cutUTF8(s, 4), "ab\xC3\xA9");
  EXPECT_EQ(util::cutUTF8("\xF0\x9F\x98\x80", 3), "");
  EXPECT_EQ(util::runeCount(s), 4u);
}

TEST(Strings, GoQuoteAndEncodings) {
  EXPECT_EQ(util::goQuote("a\"b\n\x01\xFF"), R"("a\"b\n\x01\xff")");
  // These bytes split into the six-bit values 62, 63 and 60. The first two are where the alphabets
  // differ: - and _ here, + and / in the standard one.
  EXPECT_EQ(util::base64UrlEncode("\xFB\xFF"), "-_8");
  EXPECT_EQ(util::base64Encode("\xFB\xFFMan is distinguished"), "+/9NYW4gaXMgZGlzdGluZ3Vpc2hlZA==");
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) EXPECT_EQ(util::base64Decode(util::base64Encode(s)), s);
  EXPECT_EQ(util::base64Decode("+/8=").value(), "\xFB\xFF");
  // Missing padding is refused.
  EXPECT_FALSE(util::base64Decode("+/8"));
  EXPECT_EQ(util::base36(35), "z");
  EXPECT_EQ(util::base36(36), "10");
}

// The formatter works out years 1970 to 9999 itself: it must read exactly
// as the C library's calendar writes them, across leap days, century rules
// and the edges of that range (nanoseconds in 64 bits end in 2262).
TEST(Time, RFC3339MatchesTheCLibraryCalendar) {
  // 951782400 is 29 February 2000, and 4107542400 is 1 March 2100, which directly follows 28
  // February.
  std::vector<int64_t> secs = {0,         1,          86399,      86400,      951782399,  951782400,
                               951868800, 4107542399, 4107542400, 1735689599, 1735689600, 1782468000,
                               -1,        -86401,     9223372036, -9223372036};
  // The step is 90 days and 1777 seconds, so date and time of day both shift.
  for (int64_t s = 0; s < 4'200'000'000; s += 7'777'777) secs.push_back(s);
  for (int64_t s : secs)
    for (int64_t frac : {int64_t(0), int64_t(999'999'999)}) {
      // At 9223372036 seconds a full fraction would overflow 64-bit nanoseconds.
      if (s > 9'223'372'035 || s < -9'223'372'035) frac = 0;
      const int64_t ns = s * 1'000'000'000 + (s < 0 ? -frac : frac);
      // Division rounds toward zero, so a negative remainder takes one more off: -1999999999 ns
      // gives -1 - 1 = -2, the second it falls in.
      const int64_t whole = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0);
      std::time_t tt = (std::time_t)whole;
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char want[64];
      std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
      const auto t = util::fromUnixNanos(ns);
      EXPECT_EQ(util::rfc3339(t), std::string(want) + "Z") << ns;
      EXPECT_TRUE(util::rfc3339Nano(t).starts_with(want)) << ns;
    }
}

TEST(Time, FormatsAndDurations) {
  auto t = util::fromUnixNanos(1'700'000'000'500'000'000);
  EXPECT_EQ(util::rfc3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(util::rfc3339Nano(t), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(util::parseRFC3339("2023-11-14T22:13:20.5Z").value(), t);
  using namespace std::chrono;
  EXPECT_EQ(util::goDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(util::goDuration(seconds(90)), "1m30s");
  EXPECT_EQ(util::goDuration(milliseconds(1500)), "1.5s");
  // Zero minutes and seconds are written out after hours.
  EXPECT_EQ(util::goDuration(hours(2)), "2h0m0s");
  EXPECT_EQ(util::parseGoDuration("1m30s").value(), seconds(90));
}

// A thread body that throws is logged with the thread's name instead of
// ending the process; arguments reach the body unchanged.
TEST(ThreadGuard, WhatEscapesAThreadIsLoggedNotFatal) {
  testing::internal::CaptureStderr();
  int seen = 0;
  std::thread(util::guarded("probe",
                            [&](int n) {
                              seen = n;
                              throw std::runtime_error("boom");
                            }),
              7)
      .join();
  // An int carries no message to log, hence the unknown error.
  std::thread(util::guarded("other probe", [] { throw 3; })).join();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, 7);
  EXPECT_NE(log.find("probe: thread ended by an error: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("other probe: thread ended by an unknown error"), std::string::npos) << log;
}

// A staged file leaves the old contents in place until its commit, and one
// dropped without a commit leaves no temporary file behind.
TEST(StagedFile, OldContentsUntilCommitAndNoTemporaryLeftEitherWay) {
  TempDir dir;
  const std::string path = dir / "state.json";
  ASSERT_TRUE(util::writeFileAtomic(path, "old"));
  auto entries = [&] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) n += e.is_regular_file();
    return n;
  };
  {
    auto dropped = util::StagedFile::write(path, "dropped", 0600);
    ASSERT_TRUE(dropped);
    // The target plus the staged temporary.
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(util::readFile(path).value_or(""), "old");
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(util::readFile(path).value_or(""), "old");

  auto kept = util::StagedFile::write(path, "new", 0600);
  ASSERT_TRUE(kept);
  util::StagedFile moved(std::move(*kept));  // the moved-from one removes nothing
  ASSERT_TRUE(moved.commit());
  EXPECT_FALSE(moved.commit());  // nothing left to commit
  util::syncFolder(dir.path);
  EXPECT_EQ(util::readFile(path).value_or(""), "new");
  EXPECT_EQ(entries(), 1u);
}
