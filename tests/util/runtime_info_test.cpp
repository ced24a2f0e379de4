/*
 * Checks the values a process fixes at start: a 12-character boot id that reads the same on a
 * second call, and an epoch string that converts back to the process start time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "util/runtime_info.hpp"
#include "util/timefmt.hpp"

TEST(RuntimeInfo, FixedOncePerProcess) {
  util::initRuntimeInfo();
  const std::string boot = util::bootID();
  ASSERT_EQ(boot.size(), 12u);
  for (char c : boot) EXPECT_TRUE(std::isalnum((unsigned char)c) || c == '-' || c == '_') << boot;
  EXPECT_EQ(util::bootID(), boot);

  // The epoch is the start time in nanoseconds, in base 36.
  const std::string& epoch = util::runtimeEpoch();
  uint64_t ns = std::stoull(epoch, nullptr, 36);
  EXPECT_EQ((int64_t)ns, util::unixNanos(util::processStartTime()));
  // stoull takes capitals too, so lower case needs this check.
  for (char c : epoch) EXPECT_TRUE(std::isdigit((unsigned char)c) || std::islower((unsigned char)c)) << epoch;
  EXPECT_LE(util::processStartTime(), std::chrono::system_clock::now());
  EXPECT_STREQ(util::kAgentVersion, "0.5.0");
}
