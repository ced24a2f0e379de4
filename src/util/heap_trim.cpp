#include "util/heap_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "util/thread_guard.hpp"

namespace util {

namespace {

// Churn that makes a trim worth its walk over the arenas.
constexpr size_t kTrimAfterBytes = 1u << 20;
// The churn has settled when a whole period passes without any.
constexpr auto kQuietPeriod = std::chrono::milliseconds(250);
// A flood that never pauses still gets a trim this often (10 s).
constexpr int kMaxWaitPeriods = 40;

// Plain atomics: the thread may outlive static destruction at exit.
std::atomic<size_t> gChurn{0};
std::atomic<uint64_t> gNotes{0};
std::atomic<bool> gRunning{false};

void trimWhenQuiet() {
  for (int i = 0; i < kMaxWaitPeriods; i++) {
    const uint64_t seen = gNotes.load();
    std::this_thread::sleep_for(kQuietPeriod);
    if (gNotes.load() == seen) break;
  }
  gChurn.store(0);
  ::malloc_trim(0);
  gRunning.store(false);
}

}  // namespace

void noteHeapChurn(size_t bytes) {
  gNotes.fetch_add(1, std::memory_order_relaxed);
  if (gChurn.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfterBytes) return;
  if (gRunning.exchange(true)) return;
  try {
    std::thread(guarded("heap trim", trimWhenQuiet)).detach();
  } catch (const std::system_error&) {
    gRunning.store(false);  // no thread to be had: the next note tries again
  }
}

}  // namespace util
