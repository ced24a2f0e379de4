/*
 * Keeps the rules that decide when a turn changes state, a reply is due or a done report is
 * raised, working from byte counts, steady times and remembered screen revisions. noteInput opens
 * a counting window, noteOutput adds to it, and replyDue measures it against the mark that
 * countReply moves. settledState relies on settling being true and on the hints last stored by
 * noteHints; it only names a state, and set makes the change. Nothing here locks.
 */
#include "session/turn_attention.hpp"

#include "util/strings.hpp"

namespace session {
namespace {

bool isSet(util::SteadyTime t) { return t != util::SteadyTime{}; }

}  // namespace

bool validTurnState(std::string_view state) {
  return state == "idle" || state == "running" || state == "waiting" || state == "done" || state == "error";
}

bool TurnAttention::set(std::string_view state) {
  // Repeating the current state leaves the revision alone, so a caller can announce exactly the
  // calls that return true.
  if (!validTurnState(state) || state == s_.turnState) return false;
  s_.turnState = std::string(state);
  s_.turnRev += 1;
  return true;
}

void TurnAttention::noteInput(util::WallTime t, util::SteadyTime steady) {
  s_.restoreNeedsInput = false;
  s_.lastInput = t;
  s_.lastInputSteady = steady;
  s_.bytesSinceInput = 0;
  s_.bytesAtReply = 0;
  s_.repliesSinceInput = 0;
  s_.questionOnScreen = false;
}

void TurnAttention::restartAfterRevival() {
  s_.lastInput = util::WallTime{};
  s_.lastInputSteady = util::SteadyTime{};
  s_.bytesSinceInput = 0;
  s_.bytesAtReply = 0;
  s_.repliesSinceInput = 0;
  s_.questionOnScreen = false;
  s_.restoreNeedsInput = true;
}

bool TurnAttention::noteOutput(size_t bytes) {
  s_.bytesSinceInput += int64_t(bytes);
  // Bytes count in every state, but the turn stays "done" until the caller acts on the result.
  return s_.turnState == "done" && s_.lastInput != util::WallTime{};
}

bool TurnAttention::suppressRestoredHook(std::string_view hookType, std::string_view hookState) const {
  if (!s_.restoreNeedsInput) return false;
  if (hookType == "done") return true;
  if (hookType == "status") return util::equalFold(util::trimSpace(hookState), "running");
  return false;
}

bool TurnAttention::replyDue(util::SteadyTime now, util::SteadyTime lastOutput, const ReplyRule& rule) const {
  if (s_.restoreNeedsInput) return false;
  if (!isSet(s_.lastInputSteady) || !(lastOutput > s_.lastInputSteady)) return false;
  // After a reply at 500 bytes with minBytes 200, the next needs a total of 700.
  if (s_.bytesSinceInput - s_.bytesAtReply < rule.minBytes) return false;
  if (now - lastOutput < rule.quiet) return false;
  if (s_.questionOnScreen) return false;
  return !(rule.maxPerInput > 0 && s_.repliesSinceInput >= rule.maxPerInput);
}

void TurnAttention::countReply() {
  s_.bytesAtReply = s_.bytesSinceInput;
  s_.repliesSinceInput += 1;
}

bool TurnAttention::noteQuestion(bool onScreen) {
  // A falling edge is stored too, which arms the next rising one.
  if (!onScreen || s_.questionOnScreen) {
    s_.questionOnScreen = onScreen;
    return false;
  }
  s_.questionOnScreen = true;
  return true;
}

bool TurnAttention::questionSawScreen(uint64_t screenRev) {
  const bool seen = questionSeenRev_ == screenRev;
  questionSeenRev_ = screenRev;
  return seen;
}

bool TurnAttention::settling() const { return s_.turnState == "running" && isSet(s_.lastInputSteady); }

bool TurnAttention::hintsCurrent(uint64_t screenRev) const { return hintsRev_ == screenRev && hintsRev_ != 0; }

void TurnAttention::noteHints(uint64_t screenRev, TurnHints hints) {
  hints_ = hints;
  hintsRev_ = screenRev;
}

std::string_view TurnAttention::settledState(util::SteadyTime now, util::SteadyTime lastOutput,
                                             const SettleRule& rule) const {
  // Order matters: a prompt wins over a busy hint, and busy holds back both "done" and "idle".
  if (s_.questionOnScreen || hints_.wait) return "waiting";
  if (hints_.busy) return "";
  // With the default rule, output ending 5 s after the input gives "done" at 8 s; no output gives
  // "idle" at 20 s.
  if (lastOutput > s_.lastInputSteady) return now - lastOutput >= rule.doneQuiet ? "done" : "";
  return now - s_.lastInputSteady >= rule.idleAfter ? "idle" : "";
}

bool TurnAttention::takeIdleDone(util::SteadyTime now, util::SteadyTime lastOutput, std::chrono::nanoseconds idle) {
  if (!isSet(lastOutput) || !(lastOutput > lastDoneEmit_) || now - lastOutput < idle) return false;
  // Stores now, not lastOutput, so only output later than this report can lead to another.
  lastDoneEmit_ = now;
  return true;
}

}  // namespace session
