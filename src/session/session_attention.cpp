// The screen watchers' steps on one session: each reads the output and
// lifecycle state and changes the turn and attention state in one step
// under the session lock. What counts as a prompt or a busy harness is the
// watchers' knowledge; they pass it in as screen tests.
#include "session/session.hpp"
#include "util/strings.hpp"

namespace session {

std::string Session::displayName() const {
  const std::string title = record_.title();
  std::string t(util::trimSpace(title));
  return t.empty() ? ID : t;
}

std::string Session::recentOutput(size_t maxBytes) {
  std::lock_guard lk(mu);
  return recentOutputLocked(maxBytes);
}

std::string Session::recentOutputLocked(size_t maxBytes) const {
  std::string tail = ring.tail(maxBytes);
  if (ring.size() > maxBytes && tail.size() > 1) {
    size_t lf = tail.find('\n');
    if (lf != std::string::npos && lf < tail.size() - 1) tail.erase(0, lf + 1);
  }
  return tail;
}

std::optional<std::string> Session::screenText() {
  std::lock_guard lk(mu);
  if (!emu) return std::nullopt;
  return emu->screenText();
}

std::optional<Session::AttentionNote> Session::takeReply(util::SteadyTime now, const ReplyRule& rule,
                                                         const ScreenTest& busyOnScreen) {
  std::lock_guard lk(mu);
  if (closed || archived || !turn_.replyDue(now, lastOutputSteady, rule)) return std::nullopt;
  if (emu && busyOnScreen(emu->screenText())) return std::nullopt;
  setTurnStateLocked("done");
  turn_.countReply();
  return AttentionNote{recentOutputLocked(rule.tailBytes), displayName()};
}

std::optional<Session::AttentionNote> Session::takeQuestion(const ScreenTest& promptOnScreen, bool gated) {
  std::lock_guard lk(mu);
  const bool open = !closed && !archived && emu;
  if (gated && turn_.questionSawScreen(screenRev) && open) return std::nullopt;
  if (!open) {
    turn_.noteQuestion(false);
    return std::nullopt;
  }
  std::string screen = emu->screenText();
  if (!turn_.noteQuestion(promptOnScreen(screen))) return std::nullopt;
  setTurnStateLocked("waiting");
  return AttentionNote{std::move(screen), displayName()};
}

void Session::settleTurn(util::SteadyTime now, util::WallTime wall, const SettleRule& rule,
                         const std::function<TurnHints(const std::string& screen)>& readScreen) {
  std::lock_guard lk(mu);
  runtimeCatchUpLocked(wall);
  if (closed || archived || !turn_.settling()) return;
  if (!turn_.hintsCurrent(screenRev)) turn_.noteHints(screenRev, readScreen(emu ? emu->screenText() : std::string()));
  const std::string_view next = turn_.settledState(now, lastOutputSteady, rule);
  if (!next.empty()) setTurnStateLocked(next);
}

bool Session::takeIdleDone(util::SteadyTime now, std::chrono::nanoseconds idle) {
  std::lock_guard lk(mu);
  return !closed && turn_.takeIdleDone(now, lastOutputSteady, idle);
}

}  // namespace session
