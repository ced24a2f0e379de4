// The event ring and the counters with their latency histogram.
#include <gtest/gtest.h>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/timefmt.hpp"

using namespace fabric;
using namespace std::chrono_literals;

class FabricEvents : public ::testing::Test {
 protected:
  util::FakeClock clk;
  util::ScopedClock scoped{clk};
  fabricEvents ring;
};

TEST_F(FabricEvents, RingKeepsTheNewest512) {
  for (int i = 1; i <= 513; ++i) ring.emit("task.create", i % 2 ? "odd.app" : "even.app", std::to_string(i), true);
  auto all = ring.snapshot("", "", false, 0);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front().Seq, 513u);
  EXPECT_EQ(all.back().Seq, 2u);
  EXPECT_EQ(ring.emitted(), 513u);
  EXPECT_EQ(all.front().TraceID.size(), 12u);

  struct Case {
    int64_t limit;
    size_t want;
  } limits[] = {{0, 512}, {-3, 512}, {900, 512}, {512, 512}, {5, 5}, {1, 1}};
  for (const auto& c : limits) EXPECT_EQ(ring.snapshot("", "", false, c.limit).size(), c.want) << c.limit;
  auto five = ring.snapshot("", "", false, 5);
  EXPECT_EQ(five.back().Seq, 509u);
}

TEST_F(FabricEvents, Filters) {
  ring.emit("task.create", "a.app", "t1", true);
  ring.emit("contract.reject", "a.app", "task", false, "x");
  ring.emit("task.create", "b.app", "t2", true);
  EXPECT_EQ(ring.snapshot("task.create", "a.app", false, 0).size(), 1u);
  EXPECT_EQ(ring.snapshot("", "A.app", false, 0).size(), 0u);
  auto failures = ring.snapshot("", "", true, 0);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Reason, "x");
}

TEST_F(FabricEvents, LatencyBuckets) {
  fabricMetrics metrics;
  auto m = metrics.snapshot();
  for (const char* k : {"task_mean_latency_ms", "task_p50_latency_ms", "task_p95_latency_ms", "task_p99_latency_ms"})
    EXPECT_EQ(m[k], 0u) << k;
  EXPECT_EQ(m.size(), 10u);

  fabricTask t;
  t.Status = "done";
  t.CreatedAt = util::rfc3339(util::now());
  clk.advance(250ms);
  metrics.recordTerminal(t);
  m = metrics.snapshot();
  EXPECT_EQ(m["task_mean_latency_ms"], 250u);
  for (const char* k : {"task_p50_latency_ms", "task_p95_latency_ms", "task_p99_latency_ms"}) EXPECT_EQ(m[k], 500u);

  fabricMetrics later;  // counting from nothing again
  t.CreatedAt = util::rfc3339(util::now());
  clk.advance(400s);
  later.recordTerminal(t);
  m = later.snapshot();
  for (const char* k : {"task_p50_latency_ms", "task_p95_latency_ms", "task_p99_latency_ms"}) EXPECT_EQ(m[k], 300001u);

  // Untimed completions still count and pull the mean down.
  t.Status = "error";
  t.CreatedAt = "yesterday";
  later.recordTerminal(t);
  t.CreatedAt = util::rfc3339(util::now() + 1h);  // clock set back
  later.recordTerminal(t);
  m = later.snapshot();
  EXPECT_EQ(m["tasks_completed_total"], 3u);
  EXPECT_EQ(m["tasks_failed_total"], 2u);
  // The second task was submitted 250 ms past a second; its created_at
  // text drops them, so it measured 400250 ms.
  EXPECT_EQ(m["task_mean_latency_ms"], 400250u / 3);
}

TEST(FabricMetrics, PercentilesOverManyBuckets) {
  fabricMetrics metrics;
  util::FakeClock clk;
  util::ScopedClock scoped(clk);
  // 90 fast (100 bucket), 9 at 2 s (3000 bucket), 1 at 20 s (30000 bucket).
  auto complete = [&](std::chrono::milliseconds d, int n) {
    for (int i = 0; i < n; ++i) {
      fabricTask t;
      t.Status = "done";
      t.CreatedAt = util::rfc3339(util::now() - d);
      metrics.recordTerminal(t);
    }
  };
  complete(2000ms, 9);
  complete(20000ms, 1);
  // created_at has whole seconds and the fake clock sits on a second: 1 s is
  // the shortest measurable, so "fast" here lands in the 1000 bucket.
  complete(1000ms, 90);
  auto m = metrics.snapshot();
  EXPECT_EQ(m["task_p50_latency_ms"], 1000u);
  EXPECT_EQ(m["task_p95_latency_ms"], 3000u);
  EXPECT_EQ(m["task_p99_latency_ms"], 3000u);
}
