#pragma once
// A replaceable clock: every timing rule that tests depend on (lockout,
// expiry, cool-downs, settling) reads time through it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace util {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;          // wall clock (stored times)
  virtual SteadyTime steadyNow() const = 0;  // monotonic (intervals)
};

// The process clock (the real one unless a test installed another).
Clock& clock();
inline WallTime now() { return clock().now(); }
inline SteadyTime steadyNow() { return clock().steadyNow(); }
// The steady clock as a count of nanoseconds (for atomics).
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow().time_since_epoch()).count();
}

// Test clock: starts at a fixed wall time and moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)));
  WallTime now() const override;
  SteadyTime steadyNow() const override;
  void advance(std::chrono::nanoseconds d);
  // Moves the wall clock alone, as when the system time is set.
  void stepWall(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  SteadyTime steady_;
};

// Installs `c` as the process clock while alive (tests only).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace util
