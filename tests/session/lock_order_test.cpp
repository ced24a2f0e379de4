// The session lock order: acquisitions in order pass, an outer lock taken
// inside an inner one (or two locks of one rank nested) is caught.
#include "session/lock_order.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "session/session.hpp"
#include "util/env.hpp"

namespace {

using session::LockRank;
using session::RankedMutex;

TEST(LockOrder, InOrderNestingAndTryLockPass) {
  const uint64_t before = session::lockOrderViolations();
  RankedMutex submit(LockRank::submit), console(LockRank::console), state(LockRank::state), record(LockRank::record),
      reprint(LockRank::reprint);
  {
    std::lock_guard a(submit);
    std::lock_guard b(console);
    std::lock_guard c(state);
    std::lock_guard d(record);
    std::lock_guard e(reprint);
    // A try never waits, so it may take any rank.
    std::unique_lock t(console, std::try_to_lock);
    EXPECT_FALSE(t.owns_lock());  // held by this thread already
  }
  {
    // Skipping ranks and taking them again after release is fine.
    std::lock_guard c(state);
    std::lock_guard e(reprint);
  }
  {
    std::unique_lock t(record, std::try_to_lock);
    ASSERT_TRUE(t.owns_lock());
    t.unlock();
    std::lock_guard c(state);  // the try released: nothing is held above state
  }
  // Each thread has its own record of held locks.
  std::lock_guard r(record);
  std::thread([&] { std::lock_guard s(state); }).join();
  EXPECT_EQ(session::lockOrderViolations(), before);
}

TEST(LockOrderDeathTest, WrongOrderStopsAStrictProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env::ScopedOverride strict("QZ_LOCK_ORDER_STRICT", "1");
  auto outerInsideInner = [] {
    RankedMutex console(LockRank::console);
    RankedMutex state(LockRank::state);
    std::lock_guard inner(state);
    std::lock_guard outer(console);
  };
  EXPECT_DEATH(outerInsideInner(), "lock order broken: console taken while holding state");
  // Two locks of one rank (two sessions' state locks) nested.
  auto sameRank = [] {
    RankedMutex a(LockRank::state);
    RankedMutex b(LockRank::state);
    std::lock_guard first(a);
    std::lock_guard second(b);
  };
  EXPECT_DEATH(sameRank(), "state taken while holding state");
}

#ifdef NDEBUG
TEST(LockOrder, WrongOrderIsCountedWhenNotStrict) {
  env::ScopedOverride lax("QZ_LOCK_ORDER_STRICT", "0");
  const uint64_t before = session::lockOrderViolations();
  RankedMutex record(LockRank::record), reprint(LockRank::reprint);
  {
    std::lock_guard inner(reprint);
    std::lock_guard outer(record);
  }
  EXPECT_EQ(session::lockOrderViolations(), before + 1);
}
#endif

// A session's parts take their own locks inside the session lock: the
// record's operations under mu keep the order.
TEST(LockOrder, SessionPartsNestInsideTheSessionLock) {
  const uint64_t before = session::lockOrderViolations();
  auto s = std::make_shared<session::Session>();
  s->record().setTitle("t");
  s->setRuntimeState("model-a", "high");  // the record's lock inside the session's
  EXPECT_EQ(s->record().title(), "t");
  EXPECT_EQ(s->record().runtime().rev, 1u);
  EXPECT_EQ(session::lockOrderViolations(), before);
}

}  // namespace
