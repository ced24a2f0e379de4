#pragma once
// The Codex transcript capture and lifecycle guard of a session: their
// timing (a session is made with it, so a test can shorten it) and the
// guard's decision rules, kept apart from the session so they can be checked
// tick by tick.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "util/clock.hpp"

namespace session {

// How often the capture looks for the new rollout and for how long, and
// how often the guard looks for the running Codex. A test may also be told
// what each tick of the guard found and when the guard ends.
struct CodexWatchTiming {
  std::chrono::milliseconds capturePoll{200};
  std::chrono::milliseconds captureWindow{15000};
  std::chrono::milliseconds guardTick{500};
  std::function<void(bool codexFound)> guardTicked;
  std::function<void()> guardEnded;
};

inline constexpr const char* kCodexResumeText =
    "\r\n[tarvik] ChatGPT closed unexpectedly; resuming the same conversation...\r\n";
inline constexpr const char* kCodexPausedText =
    "\r\n[tarvik] ChatGPT exited repeatedly; automatic resume paused. Type codex to retry.\r\n";

// One guard generation's memory between ticks.
class CodexGuardState {
 public:
  enum class Action { Wait, Pause, Resume };
  // What a tick at `now` calls for, given whether Codex runs under the
  // console. Resume: build the command, then call resumed or retryLater.
  Action tick(util::SteadyTime now, bool present);
  // A resume was typed at `now`: it counts towards the limit, and Codex must
  // be seen again before the next one.
  void resumed(util::SteadyTime now);
  // No command could be built: try again at the next tick.
  void retryLater(util::SteadyTime now);

 private:
  bool seen_ = false;
  std::optional<util::SteadyTime> goneSince_;
  std::vector<util::SteadyTime> typed_;
};

}  // namespace session
