#include "session/lock_order.hpp"

#include <atomic>
#include <cstdlib>

#include "util/env.hpp"
#include "util/log.hpp"

namespace session {

namespace {

constexpr size_t kRanks = size_t(LockRank::count);

// How many locks of each rank this thread holds.
thread_local uint16_t tHeld[kRanks] = {};

std::atomic<uint64_t> gViolations{0};

const char* rankName(size_t r) {
  static const char* const names[kRanks] = {"submit", "console", "state", "record", "submits", "harness", "reprint"};
  return r < kRanks ? names[r] : "?";
}

// A build with assertions, or a process told so (the test suites are),
// stops at the first wrong order.
// Read at each violation (rare), so a test can switch it.
bool strict() {
#ifndef NDEBUG
  return true;
#else
  return env::get("QZ_LOCK_ORDER_STRICT") == "1";
#endif
}

void checkOrder(LockRank rank) {
  const size_t r = size_t(rank);
  for (size_t i = r; i < kRanks; ++i) {
    if (tHeld[i] == 0) continue;
    gViolations.fetch_add(1, std::memory_order_relaxed);
    util::logf("session: lock order broken: %s taken while holding %s", rankName(r), rankName(i));
    if (strict()) std::abort();
    return;
  }
}

}  // namespace

void RankedMutex::lock() {
  checkOrder(rank_);
  m_.lock();
  ++tHeld[size_t(rank_)];
}

bool RankedMutex::try_lock() {
  if (!m_.try_lock()) return false;
  ++tHeld[size_t(rank_)];
  return true;
}

void RankedMutex::unlock() {
  --tHeld[size_t(rank_)];
  m_.unlock();
}

uint64_t lockOrderViolations() { return gViolations.load(std::memory_order_relaxed); }

}  // namespace session
