#pragma once
// Reprint suppression: after a resize of a session on the primary screen,
// the console's repaint is held back from the ring and the subscribers (the
// emulator still gets it) until the console has been quiet for a moment or a
// deadline passed; then one repaint snapshot replaces it.
#include <chrono>
#include <cstdint>
#include <stop_token>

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

// The process-wide wake of the settle watchers. A signal wakes every watcher
// (each remembers the last signal it saw), so several managers in one
// process never take each other's signal.
void signalReprintWake();
// Waits up to `timeout` for a signal newer than `seen`; true when one came
// (and `seen` moves to it). Returns early, false, when stop is requested.
bool waitReprintWake(uint64_t& seen, std::chrono::milliseconds timeout, std::stop_token st);
// The current signal count (a watcher's starting point).
uint64_t reprintWakeCount();
// Sleeps `d` unless stop is requested first; false when stopped.
bool sleepUnlessStopped(std::chrono::milliseconds d, std::stop_token st);

}  // namespace session
