#pragma once
// Reprint suppression: after a resize of a session on the primary screen,
// the console's repaint is held back from the ring and the subscribers (the
// emulator still gets it) until the console has been quiet for a moment or a
// deadline passed; then one repaint snapshot replaces it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/ticker.hpp"
#include "session/lock_order.hpp"
#include "term/emulator.hpp"

namespace session {

// The held repaint settles at the latest this long after the last resize.
inline constexpr std::chrono::milliseconds kReprintDeadline{380};
// ... or once the console was quiet this long.
inline constexpr std::chrono::milliseconds kReprintQuiet{140};
// A client repeating its grid keeps a suppression younger than this alive.
inline constexpr std::chrono::seconds kReprintKeepAliveAge{2};
// Watcher timing: poll while a session settles, idle check otherwise.
inline constexpr std::chrono::milliseconds kReprintPoll{40};
inline constexpr std::chrono::seconds kReprintIdleCheck{1};

// Times are Unix nanoseconds.
// A held repaint is still settling: before its deadline and output (or a
// resize) less than kReprintQuiet ago.
bool reprintStillSettling(int64_t nowNs, int64_t deadlineNs, int64_t quietAtNs);
// A same-grid resize extends a suppression armed less than 2 s ago (an
// arming time of 0 counts as recent).
bool reprintYoungEnough(int64_t nowNs, int64_t armAtNs);

// The suppression state of one session. The flag and the times are atomics
// (steady-clock nanoseconds, so a step of the system time neither holds output
// back nor cuts a repaint) that the output path and the settle watcher read
// without a lock; the scrollback saved when it was armed has a leaf lock of
// its own.
class ReprintSuppression {
 public:
  ReprintSuppression() = default;
  ReprintSuppression(const ReprintSuppression&) = delete;
  ReprintSuppression& operator=(const ReprintSuppression&) = delete;

  // Whether the console's output is held back now.
  bool active() const { return suppress_.load(); }
  // Output came while held: the console is still repainting.
  void noteOutput(int64_t nowNs) { quietAt_.store(nowNs); }
  // A client repeating its grid keeps a young suppression alive.
  void keepAlive(int64_t nowNs);
  // A grid change on the primary screen: the deadline and the quiet time
  // move; a suppression not yet armed keeps `emu`'s scrollback and wakes the
  // settle watchers. Deadline, quiet time and the saved scrollback are in
  // place before the flag is published, so the watcher never sees a
  // suppression without them.
  void arm(int64_t nowNs, term::Emulator& emu);
  // Whether a held repaint is still settling at `nowNs`.
  bool settling(int64_t nowNs) const;
  // The scrollback saved when it was armed (once), none when none was.
  std::optional<term::sbSnapshot> takeSaved();
  // Ends the suppression. The arming time goes before the flag, so a resize
  // that arms anew right after the flag drops keeps its own arming time.
  void disarm();

  // Read by diagnostics and tests.
  int64_t deadline() const { return deadline_.load(); }
  int64_t quietAt() const { return quietAt_.load(); }
  int64_t armAt() const { return armAt_.load(); }

 private:
  std::atomic<bool> suppress_{false};
  std::atomic<int64_t> deadline_{0};
  std::atomic<int64_t> quietAt_{0};
  std::atomic<int64_t> armAt_{0};
  RankedMutex savedMu_{LockRank::reprint};
  term::sbSnapshot saved_;  // (savedMu_)
  bool haveSaved_ = false;  // (savedMu_)
};

// The process-wide wake of the settle watchers: a signal brings every
// manager's next settle pass forward, so several managers in one process
// never take each other's signal.
void signalReprintWake();
// Enters a manager's settle watcher for the signal (held weakly: a stopped
// one is dropped).
void watchReprints(const std::shared_ptr<net::Ticker>& watcher);

}  // namespace session
