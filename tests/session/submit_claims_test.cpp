#include <gtest/gtest.h>

#include "session/submit_claims.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
using session::SubmitClaims;

TEST(SubmitID, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abcdefg", false},  // 7 characters
      {"abcdefgh", true},  // 8
      {std::string(96, 'a'), true}, {std::string(97, 'a'), false},
      {"abc defgh", false},  // a space
      {"a.b_c:d-E9", true},         {"abcdefgh\n", false},
      {"abcdefg\xC3\xA9", false},  // a non-ASCII letter
      {"abcdefgh/", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session::validSubmitID(c.id), c.ok) << util::goQuote(c.id);
}

TEST(SubmitClaims, DuplicatePendingThenSent) {
  SubmitClaims t;
  util::WallTime now{std::chrono::seconds(1'800'000'000)};
  EXPECT_EQ(t.claim("client-1:0001", now), "accepted");
  EXPECT_EQ(t.claim("client-1:0001", now + 1s), "duplicate_pending");
  EXPECT_EQ(t.dispatchMillis("client-1:0001"), 0);
  t.markSent("client-1:0001", 612);
  EXPECT_EQ(t.claim("client-1:0001", now + 2s), "duplicate_sent");
  EXPECT_EQ(t.dispatchMillis("client-1:0001"), 612);
  // A forgotten id is not brought back by a late Enter.
  t.markSent("never-claimed", 5);
  EXPECT_FALSE(t.contains("never-claimed"));
  EXPECT_EQ(t.size(), 1u);
}

TEST(SubmitClaims, The129thIdForgetsTheOldest) {
  SubmitClaims t;
  util::WallTime base{std::chrono::seconds(1'800'000'000)};
  for (int i = 0; i < 128; i++) {
    ASSERT_EQ(t.claim(util::sprintf("id-%05d", i), base + std::chrono::seconds(i)), "accepted");
  }
  EXPECT_EQ(t.size(), 128u);
  EXPECT_EQ(t.claim("id-00128", base + 200s), "accepted");
  EXPECT_EQ(t.size(), 128u);
  EXPECT_FALSE(t.contains("id-00000"));
  EXPECT_TRUE(t.contains("id-00001"));
  // The forgotten id can be accepted again; it pushes out the next oldest.
  EXPECT_EQ(t.claim("id-00000", base + 201s), "accepted");
  EXPECT_FALSE(t.contains("id-00001"));
  EXPECT_EQ(t.size(), 128u);
}

TEST(SubmitClaims, ExpiredIdsGoFirstWhenFull) {
  SubmitClaims t;
  util::WallTime base{std::chrono::seconds(1'800'000'000)};
  // Ten old ids, then 118 recent ones: a full table.
  for (int i = 0; i < 10; i++) t.claim(util::sprintf("old-%05d", i), base);
  for (int i = 0; i < 118; i++) t.claim(util::sprintf("new-%05d", i), base + 500s);
  ASSERT_EQ(t.size(), 128u);
  // 601 s after the old ones: all ten are forgotten, the recent ones stay.
  EXPECT_EQ(t.claim("fresh-0001", base + 601s), "accepted");
  EXPECT_EQ(t.size(), 119u);
  EXPECT_FALSE(t.contains("old-00009"));
  EXPECT_TRUE(t.contains("new-00000"));
  // Below the limit nothing is forgotten, however old.
  SubmitClaims small;
  small.claim("ancient-01", base);
  small.claim("recent-001", base + 3600s);
  EXPECT_TRUE(small.contains("ancient-01"));
}
