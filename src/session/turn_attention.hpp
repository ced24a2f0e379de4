#pragma once
// The turn and attention state of a session: the turn state clients see
// (with its revision), what was typed and printed since the last committed
// input, whether a question is on the screen, whether a revived console still
// waits for its first input, and what the screen watchers remembered of the
// screen they last read. The state goes together with the session's output
// and lifecycle (a check and the change it leads to are one step), so it
// lives under the session's state lock instead of a lock of its own; only the
// session's operations reach it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace session {

// A copy of the turn and attention state.
struct AttentionState {
  std::string turnState;  // "" before the first, else a valid turn state
  uint64_t turnRev = 0;   // moves with every change of turnState
  util::WallTime lastInput{};
  // The steady twin of lastInput: the watchers' quiet and idle times are
  // intervals, which a step of the system time must not stretch or cut.
  util::SteadyTime lastInputSteady{};
  int64_t bytesSinceInput = 0;
  int64_t bytesAtReply = 0;  // bytesSinceInput when the last reply was raised
  int64_t repliesSinceInput = 0;
  bool questionOnScreen = false;
  // A revived console: its harness's startup reports are no turn of the user.
  bool restoreNeedsInput = false;
};

// When the reply watcher raises a reply: at least minBytes printed since the
// last reply, quiet this long, at most maxPerInput replies per input (0: no
// limit).
struct ReplyRule {
  int64_t minBytes = 200;
  std::chrono::nanoseconds quiet{std::chrono::seconds(3)};
  int64_t maxPerInput = 1;
  size_t tailBytes = 4096;  // of output the reply carries
};

// When a running turn settles: "done" once the output after the input was
// quiet doneQuiet, "idle" when nothing came idleAfter after the input.
struct SettleRule {
  std::chrono::nanoseconds doneQuiet{std::chrono::seconds(3)};
  std::chrono::nanoseconds idleAfter{std::chrono::seconds(20)};
};

// What the turn settler reads off a screen.
struct TurnHints {
  bool wait = false;  // a prompt waits for the user
  bool busy = false;  // the harness says it is still working
};

class TurnAttention {
 public:
  AttentionState get() const { return s_; }
  const std::string& state() const { return s_.turnState; }
  uint64_t rev() const { return s_.turnRev; }
  util::WallTime lastInput() const { return s_.lastInput; }
  bool restoreNeedsInput() const { return s_.restoreNeedsInput; }

  // A valid state other than the current one: taken, the revision moves,
  // true.
  bool set(std::string_view state);
  // A committed input at `t`: the counters start again, a question is
  // answered, a revived console has had its input.
  void noteInput(util::WallTime t, util::SteadyTime steady);
  // A new console generation of a revived session: no input yet, and the
  // harness's startup reports are not taken as turns until there is.
  void restartAfterRevival();
  // Output of `bytes` came: true when a "done" turn after a committed input
  // goes back to "running".
  bool noteOutput(size_t bytes);
  // Whether a hook report is a revived harness's startup noise.
  bool suppressRestoredHook(std::string_view hookType, std::string_view hookState) const;

  // Reply watcher: the rule holds for output last printed at lastOutput
  // (the session checks its lifecycle and the screen).
  bool replyDue(util::SteadyTime now, util::SteadyTime lastOutput, const ReplyRule& rule) const;
  void countReply();
  // Question watcher: true on the rising edge of a prompt on the screen.
  bool noteQuestion(bool onScreen);
  // Whether the question watcher saw this screen revision already (it has
  // now).
  bool questionSawScreen(uint64_t screenRev);
  // Turn settler: a running turn after an input.
  bool settling() const;
  // Whether the hints read at screen revision `screenRev` are still current.
  bool hintsCurrent(uint64_t screenRev) const;
  void noteHints(uint64_t screenRev, TurnHints hints);
  // The state a settling turn goes to now ("" while it stays).
  std::string_view settledState(util::SteadyTime now, util::SteadyTime lastOutput, const SettleRule& rule) const;
  // Idle watcher: output last printed at lastOutput was quiet `idle` and no
  // "done" was raised for it yet; true once per quiet stretch.
  bool takeIdleDone(util::SteadyTime now, util::SteadyTime lastOutput, std::chrono::nanoseconds idle);

 private:
  AttentionState s_;
  util::SteadyTime lastDoneEmit_{};  // only ever compared
  uint64_t questionSeenRev_ = 0;
  uint64_t hintsRev_ = 0;
  TurnHints hints_;
};

// A valid turn state: "idle", "running", "waiting", "done" or "error".
bool validTurnState(std::string_view state);

}  // namespace session
