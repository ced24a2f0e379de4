#pragma once
// The fabric's counters and the completion latency histogram of one store,
// in memory only. Bumped under the store's write lock, read without a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace fabric {

struct fabricTask;

enum class FabricCounter {
  TasksSubmitted,
  TasksReplayed,
  IdempotencyConflicts,
  TasksCompleted,
  TasksFailed,
  EvidenceWritten,
};

class fabricMetrics {
 public:
  void count(FabricCounter c);
  // Counts a completed task and times it from its created_at.
  void recordTerminal(const fabricTask& t);
  // The six counters, the mean and the 50th, 95th and 99th percentiles.
  std::map<std::string, uint64_t> snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, 6> counters_{};
  std::atomic<uint64_t> latencyTotal_{0};
  std::array<std::atomic<uint64_t>, 9> buckets_{};
};

}  // namespace fabric
