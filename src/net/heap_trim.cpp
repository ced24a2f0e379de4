#include "net/heap_trim.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "platform/free_memory.hpp"

namespace net {

namespace {

// Churn that makes a trim worth its walk over the arenas.
constexpr size_t kTrimAfterBytes = 1u << 20;
// The churn has settled when a whole period passes without any.
constexpr auto kQuietPeriod = std::chrono::milliseconds(250);
// A flood that never pauses still gets a trim this often (10 s).
constexpr int kMaxWaitPeriods = 40;

// Plain atomics: a trim may run while the process exits.
std::atomic<size_t> gChurn{0};
std::atomic<uint64_t> gNotes{0};
std::atomic<bool> gRunning{false};

// One pass of the trimmer: the wait before the next, none once it trimmed.
// Passes never overlap, so their own state needs no lock.
Ticker::Next trimWhenQuiet() {
  static uint64_t seen = 0;
  static int periods = 0;
  const uint64_t notes = gNotes.load();
  if (periods > 0 && (notes == seen || periods >= kMaxWaitPeriods)) {
    periods = 0;
    gChurn.store(0);
    platform::releaseFreeMemory();
    gRunning.store(false);
    return std::nullopt;
  }
  seen = notes;
  ++periods;
  return kQuietPeriod;
}

}  // namespace

void noteHeapChurn(size_t bytes) {
  gNotes.fetch_add(1, std::memory_order_relaxed);
  if (gChurn.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfterBytes) return;
  if (gRunning.exchange(true)) return;
  // Never destroyed: a pass may still come while the process exits. Its
  // passes start only with a poke (the first wait is never reached).
  static const std::shared_ptr<Ticker>* trimmer =
      new std::shared_ptr<Ticker>(Ticker::start(LoopPool::shared().bulk(), std::chrono::hours(24), trimWhenQuiet));
  (*trimmer)->poke();
}

}  // namespace net
