/*
 * Routes time reads through one atomic pointer, which is null for the real clock or names an
 * installed replacement. The fake clock guards its two times with a mutex, so one thread can move
 * them while others read.
 */
#include "util/clock.hpp"

namespace util {
namespace {
class RealClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};
// Never destroyed: detached workers may still read the time while the
// process exits.
Clock& realClock() {
  static auto& c = *new RealClock;
  return c;
}
std::atomic<Clock*> gClock{nullptr};  // nullptr: the real clock
}  // namespace

Clock& clock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : realClock();
}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}
WallTime FakeClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
SteadyTime FakeClock::steadyNow() const {
  std::lock_guard lk(mu_);
  return steady_;
}
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  // The cast is needed where the wall clock ticks more coarsely than nanoseconds.
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += d;
}

void FakeClock::stepWall(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

// Remembers the previous clock so that scopes can nest; they must end in reverse order, and `c`
// must outlive its scope.
ScopedClock::ScopedClock(Clock& c) : previous_(gClock.exchange(&c)) {}
ScopedClock::~ScopedClock() { gClock.store(previous_); }

}  // namespace util
