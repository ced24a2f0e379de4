// Chores on a loop's timer: runs come back at the wait each returns, never
// overlap, come at once on a poke, and end with stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "net/worker_pool.hpp"
#include "net_test_util.hpp"

namespace {

using namespace std::chrono_literals;

// What the runs of one ticker saw; shared with runs that may outlive a
// failed test.
struct Runs {
  std::atomic<int> count{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> heldEnded{false};
  nettest::Latch entered, release;
};

// Runs of one ticker never overlap, even on a pool with workers to spare
// and a wait of nothing between them; stop waits for the run under way
// and no run comes after it.
TEST(Ticker, RunsNeverOverlapAndStopWaitsForTheRunUnderWay) {
  net::LoopPool loops(1);
  auto& pool = net::WorkerPool::create(4);
  auto r = std::make_shared<Runs>();
  auto t = net::Ticker::start(
      loops.at(0), 0ms,
      [r]() -> net::Ticker::Next {
        if (r->inside.fetch_add(1) != 0) r->overlapped = true;
        int n = ++r->count;
        if (n == 50) {
          r->entered.open();
          // Held until stop has had every chance to return early.
          (void)r->release.wait(300ms);
          r->heldEnded = true;
        }
        r->inside.fetch_sub(1);
        return 0ms;
      },
      &pool);
  ASSERT_TRUE(r->entered.wait(20s));
  t->stop();
  EXPECT_TRUE(r->heldEnded);
  int atStop = r->count.load();
  EXPECT_EQ(atStop, 50);
  // Work queued on the pool and the loop after the stop finds nothing of
  // the ticker's left to run.
  nettest::Latch drained;
  loops.at(0).post([&] { pool.submit([&] { drained.open(); }); });
  ASSERT_TRUE(drained.wait(10s));
  EXPECT_EQ(r->count.load(), atStop);
  EXPECT_FALSE(r->overlapped);
}

// A poke runs a ticker that waits an hour (or for nothing at all) at
// once; pokes during a run make one more run right after it, not one each.
TEST(Ticker, APokeRunsItNowAndPokesDuringARunMakeOneMore) {
  net::LoopPool loops(1);
  for (bool waitsForPoke : {false, true}) {
    SCOPED_TRACE(waitsForPoke ? "waits for a poke" : "waits an hour");
    auto r = std::make_shared<Runs>();
    auto t = net::Ticker::start(loops.at(0), 1h, [r, waitsForPoke]() -> net::Ticker::Next {
      if (++r->count == 1) {
        r->entered.open();
        (void)r->release.wait(20s);
      }
      if (waitsForPoke) return std::nullopt;
      return 1h;
    });
    t->poke();
    ASSERT_TRUE(r->entered.wait(20s));
    t->poke();
    t->poke();
    r->release.open();
    EXPECT_TRUE(nettest::waitFor([&] { return r->count.load() == 2; }, 20s));
    t->stop();
    EXPECT_EQ(r->count.load(), 2);
  }
}

}  // namespace
