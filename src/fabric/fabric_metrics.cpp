/*
 * Counts task and evidence events and estimates completion latency from a fixed histogram.
 * recordTerminal puts each positive latency into a bucket, and snapshot derives the mean and
 * percentiles from the totals. Since the values are loaded one by one, a snapshot taken during an
 * update can mix old and new.
 */
#include "fabric/fabric_metrics.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/timefmt.hpp"

namespace fabric {
namespace {

// Inclusive upper bounds in milliseconds. The histogram has one bucket more than this, for
// anything longer, so both sizes must change together.
constexpr std::array<uint64_t, 8> kBounds{100, 500, 1000, 3000, 10000, 30000, 60000, 300000};

// Gives the upper bound of the bucket that holds the wanted rank, not an exact latency. With nine
// samples up to 100 ms and one of 2000 ms, q = 95 gives rank (950 + 99) / 100 = 10 and so 3000,
// while q = 50 gives rank 5 and so 100.
uint64_t percentile(const std::array<uint64_t, 9>& b, uint64_t q) {
  uint64_t n = 0;
  for (uint64_t v : b) n += v;
  if (n == 0) return 0;
  uint64_t target = (n * q + 99) / 100;
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    sum += b[i];
    if (sum >= target) return i < kBounds.size() ? kBounds[i] : 300001;
  }
  return 300001;
}

}  // namespace

void fabricMetrics::count(FabricCounter c) { counters_[(size_t)c].fetch_add(1); }

void fabricMetrics::recordTerminal(const fabricTask& t) {
  counters_[(size_t)FabricCounter::TasksCompleted].fetch_add(1);
  if (t.Status == "error" || t.Status == "cancelled") counters_[(size_t)FabricCounter::TasksFailed].fetch_add(1);
  auto created = util::parseRFC3339(t.CreatedAt);
  if (!created) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(util::now() - *created).count();
  // A task without a positive latency stays out of the histogram and the total, yet is already
  // counted as completed and so lowers the mean.
  if (ms <= 0) return;
  latencyTotal_.fetch_add((uint64_t)ms);
  // 750 ms passes 100 and 500 and stops at 1000, bucket 2.
  size_t i = 0;
  while (i < kBounds.size() && (uint64_t)ms > kBounds[i]) ++i;
  buckets_[i].fetch_add(1);
}

std::map<std::string, uint64_t> fabricMetrics::snapshot() const {
  auto c = [&](FabricCounter k) { return counters_[(size_t)k].load(); };
  std::map<std::string, uint64_t> out;
  out["tasks_submitted_total"] = c(FabricCounter::TasksSubmitted);
  out["tasks_replayed_total"] = c(FabricCounter::TasksReplayed);
  out["idempotency_conflicts_total"] = c(FabricCounter::IdempotencyConflicts);
  out["tasks_completed_total"] = c(FabricCounter::TasksCompleted);
  out["tasks_failed_total"] = c(FabricCounter::TasksFailed);
  out["evidence_written_total"] = c(FabricCounter::EvidenceWritten);
  uint64_t completed = out["tasks_completed_total"];
  out["task_mean_latency_ms"] = completed ? latencyTotal_.load() / completed : 0;
  std::array<uint64_t, 9> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = buckets_[i].load();
  out["task_p50_latency_ms"] = percentile(b, 50);
  out["task_p95_latency_ms"] = percentile(b, 95);
  out["task_p99_latency_ms"] = percentile(b, 99);
  return out;
}

}  // namespace fabric
