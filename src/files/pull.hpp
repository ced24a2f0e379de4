#pragma once
// Device-to-device pulls: this PC fetches a file from a peer agent with a
// grant the client obtained there, in the background, with retries that
// resume by byte range. The routes are in files/handlers.hpp.
#include <chrono>

namespace files {

inline constexpr int kPullMaxRunning = 32;
inline constexpr int kPullAttempts = 5;

struct PullTiming {
  std::chrono::milliseconds idle{std::chrono::seconds(60)};      // no byte for this long fails an attempt
  std::chrono::milliseconds attempt{std::chrono::minutes(30)};   // one attempt at most
  std::chrono::milliseconds pauseUnit{std::chrono::seconds(2)};  // pause before retry n: n times this
};

// Tests: shorter waits, and the table emptied.
void setPullTimingForTest(PullTiming t);
void resetPullsForTest();
// Tests: moves every finished job's finish time back by `age`.
void agePullsForTest(std::chrono::seconds age);

}  // namespace files
