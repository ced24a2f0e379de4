// The output ring: bounded history in a circular buffer, and its capacity
// from the environment.
#include <gtest/gtest.h>

#include "session/output_ring.hpp"
#include "util/env.hpp"

using session::OutputRing;

// The expected text is recomputed from everything appended so far, so an error at one wrap cannot
// hide behind a later one.
TEST(OutputRing, KeepsTheNewestBytesAcrossWraps) {
  OutputRing r(10);
  std::string all;
  // Chunks of every size up to and beyond the capacity.
  for (int n : {3, 4, 5, 1, 9, 10, 11, 2, 7, 25, 6}) {
    std::string chunk;
    // The letters run on across chunks, and 26 is more than the capacity of 10, so a misplaced
    // byte shows up as a wrong letter.
    for (int i = 0; i < n; ++i) chunk += char('a' + (all.size() + i) % 26);
    r.append(chunk);
    all += chunk;
    std::string want = all.size() > 10 ? all.substr(all.size() - 10) : all;
    ASSERT_EQ(r.copy(), want) << "after " << n;
    ASSERT_EQ(r.size(), want.size());
    // Goes two past the held size, where the tail must be the whole content.
    for (size_t t = 0; t <= want.size() + 2; ++t)
      ASSERT_EQ(r.tail(t), want.substr(want.size() - std::min(t, want.size())));
  }
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.copy(), "");
  r.assign("0123456789abc");
  EXPECT_EQ(r.copy(), "3456789abc");
}

TEST(OutputRing, CapacityFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    // Text that is no number gives the default, and numbers are clamped: 1000 rises to 65536,
    // 99999999 falls to 8388608.
    size_t want;
  } cases[] = {{std::nullopt, 4194304}, {"", 4194304},        {"word", 4194304}, {"1000", 65536},
               {"99999999", 8388608},   {" 100000 ", 100000}, {"-5", 65536},     {"8388608", 8388608}};
  for (const auto& c : cases) {
    env::ScopedOverride o("TARVIK_RING_BYTES", c.value);
    EXPECT_EQ(session::ringMaxBytes(), c.want) << c.value.value_or("<unset>");
  }
}
