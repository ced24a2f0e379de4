#pragma once
// The fabric's counters and the completion latency histogram, in memory
// only. Bumped under the store's write lock, read without a lock.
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

void fabricCount(FabricCounter c);
// Counts a completed task and times it from its created_at.
void fabricRecordTerminal(const fabricTask& t);
// The six counters, the mean and the 50th, 95th and 99th percentiles.
std::map<std::string, uint64_t> fabricMetricsSnapshot();

void fabricMetricsResetForTest();

}  // namespace fabric
