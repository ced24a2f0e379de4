// The output ring: bounded history in a circular buffer, and its capacity
// from the environment.
#include <gtest/gtest.h>

#include "term/output_ring.hpp"
#include "util/env.hpp"

using term::OutputRing;

TEST(OutputRing, KeepsTheNewestBytesAcrossWraps) {
  OutputRing r(10);
  std::string all;
  // Chunks of every size up to and beyond the capacity.
  for (int n : {3, 4, 5, 1, 9, 10, 11, 2, 7, 25, 6}) {
    std::string chunk;
    for (int i = 0; i < n; ++i) chunk += char('a' + (all.size() + i) % 26);
    r.append(chunk);
    all += chunk;
    std::string want = all.size() > 10 ? all.substr(all.size() - 10) : all;
    ASSERT_EQ(r.copy(), want) << "after " << n;
    ASSERT_EQ(r.size(), want.size());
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
    size_t want;
  } cases[] = {{std::nullopt, 4194304}, {"", 4194304},        {"word", 4194304}, {"1000", 65536},
               {"99999999", 8388608},   {" 100000 ", 100000}, {"-5", 65536},     {"8388608", 8388608}};
  for (const auto& c : cases) {
    env::ScopedOverride o("TARVIK_RING_BYTES", c.value);
    EXPECT_EQ(term::ringMaxBytes(), c.want) << c.value.value_or("<unset>");
  }
}

// Blocks are sealed, compressed and dropped as the ring fills: every tail
// reads the same bytes as a plain copy of the newest output, whether the
// blocks it spans are open, sealed, compressed or cut at the ring's start.
TEST(OutputRing, CompressedBlocksReadBackExactly) {
  const size_t cap = 5 * OutputRing::kBlockBytes / 2;  // two and a half blocks
  OutputRing r(cap);
  std::string all;
  uint64_t x = 88172645463325252ull;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 60; ++round) {
    const size_t n = 1 + rnd() % (OutputRing::kBlockBytes + 5000);
    std::string chunk;
    chunk.reserve(n);
    const bool noisy = round % 3 == 0;  // random bytes do not compress and stay plain
    while (chunk.size() < n)
      chunk += noisy ? std::string(1, char(rnd()))
                     : "\x1b[32mINFO\x1b[0m line " + std::to_string(all.size() + chunk.size()) + "\r\n";
    chunk.resize(n);
    r.append(chunk);
    all += chunk;
    if (round % 2) {
      // Oldest first, never more than asked.
      const size_t before = r.sealedUntried(), ask = round % 4 == 1 ? 1 : 100;
      const size_t done = r.compressSealed(ask);
      ASSERT_EQ(done, std::min(ask, before)) << round;
      ASSERT_EQ(r.sealedUntried(), before - done) << round;
    }
    const std::string want = all.size() > cap ? all.substr(all.size() - cap) : all;
    ASSERT_EQ(r.size(), want.size()) << round;
    for (size_t t : {size_t(0), size_t(1), size_t(4095), OutputRing::kBlockBytes, OutputRing::kBlockBytes + 1,
                     want.size() - 1, want.size(), want.size() + 7})
      ASSERT_EQ(r.tail(t), want.substr(want.size() - std::min(t, want.size()))) << round << " tail " << t;
  }
  // Compressed, the history costs a fraction of its size.
  r.assign(std::string(cap, 'a'));
  EXPECT_EQ(r.sealedUntried(), 0u) << "a restore compresses at once";
  EXPECT_LT(r.heldBytes(), OutputRing::kBlockBytes + cap / 10);
  EXPECT_EQ(r.copy(), std::string(cap, 'a'));
}
