#pragma once
// What a session follows of its harness beyond the run record: the Hermes
// conversation id (read from the screen or discovered through Hermes's own
// session list) and the generations of the Codex transcript capture and
// lifecycle guard, so a newer watcher retires the older ones. It owns a leaf
// lock: every operation takes it briefly and calls nothing outside.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/lock_order.hpp"
#include "util/clock.hpp"

namespace session {

class HarnessWatch {
 public:
  HarnessWatch() = default;
  HarnessWatch(const HarnessWatch&) = delete;
  HarnessWatch& operator=(const HarnessWatch&) = delete;

  // ---- Hermes ----
  // The recorded conversation id as recorded ("" when none).
  std::string hermesSessionId() const;
  void setHermesSessionId(std::string id);
  // Whether the screen is still searched for the id: none recorded and less
  // than 32 KiB of output searched. Counts `bytes` as searched when it is.
  bool takeHermesScan(size_t bytes);
  // A new console generation: no id, a fresh scan budget.
  void resetHermes();

  // Discovery through Hermes's session list, one at a time per session.
  struct DiscoveryStart {
    std::string recorded;  // the id already known: no discovery needed
    bool start = false;    // the caller runs a discovery (and then finishes it)
  };
  // No discovery starts before the console was born, while one runs, or
  // within `pauseAfterMiss` of one that found nothing.
  DiscoveryStart beginHermesDiscovery(bool consoleBorn, util::WallTime now, std::chrono::nanoseconds pauseAfterMiss);
  // Ends a discovery: an id found is kept unless the screen scan recorded
  // one meanwhile (that one stays); returns the recorded id ("" on a miss).
  std::string finishHermesDiscovery(const std::string& found, util::WallTime now);
  // A discovery that could not start.
  void cancelHermesDiscovery();
  bool hermesDiscoveryBusy() const;
  util::WallTime hermesDiscoveryMissAt() const;

  // ---- Codex ----
  // A new transcript capture generation (every capture retires the earlier).
  uint64_t newCodexCapture();
  bool codexCaptureCurrent(uint64_t generation) const;
  // A new lifecycle guard generation, not stopped.
  uint64_t newCodexGuard();
  // Whether the guard of `generation` is the current one and not stopped.
  bool codexGuardCurrent(uint64_t generation) const;
  // An exit request typed to Codex: the guard lets Codex go.
  void stopCodexGuard();
  uint64_t codexGuardGeneration() const;
  bool codexGuardStopped() const;

 private:
  mutable RankedMutex mu_{LockRank::harness};
  std::string hermesId_;
  int64_t hermesScanBytes_ = 0;
  bool discoverBusy_ = false;
  util::WallTime discoverMissAt_{};
  uint64_t codexCaptureSeq_ = 0;
  uint64_t codexGuardSeq_ = 0;
  bool codexGuardStop_ = false;
};

}  // namespace session
