#pragma once
// The order of a session's locks, written once. Each part of a session owns
// one lock of a fixed rank; a thread takes a lock only while every lock it
// holds has a lower rank. The parts take their own locks inside their
// operations, so callers never lock anything by hand.
//
// Outermost first:
//   submit   - submit transactions and typed question answers
//   console  - console writes, the grid and revival
//   state    - the session lock: the console handle and lifecycle, the
//              output part (ring, emulator, subscribers, unparsed backlog)
//              and the turn and attention part, which change together
//   record   - the run and harness record (leaf)
//   submits  - claimed submit ids, queued submits, the latency sample (leaf)
//   harness  - the Hermes id and discovery, the Codex watcher generations (leaf)
//   reprint  - the scrollback saved by reprint suppression (leaf)
// A leaf lock is held only inside its part's operation and never while
// calling out of the part.
//
// Every acquisition checks the order against the locks the thread holds; a
// wrong order is logged and counted; a build with assertions, or a process
// run with QZ_LOCK_ORDER_STRICT=1 (every test suite), aborts.
#include <cstdint>
#include <mutex>

namespace session {

enum class LockRank : uint8_t { submit, console, state, record, submits, harness, reprint, count };

// A mutex with its place in the order above. Meets the Lockable
// requirements (use it with std::lock_guard, std::unique_lock and
// std::condition_variable_any). try_lock never waits, so it may take any
// rank; it is tracked like lock.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex m_;
  LockRank rank_;
};

// How many acquisitions broke the order in this process (tests read it).
uint64_t lockOrderViolations();

}  // namespace session
