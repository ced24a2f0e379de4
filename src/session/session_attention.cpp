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
  return out_.recent(maxBytes);
}

std::optional<std::string> Session::screenText() {
  std::lock_guard lk(mu);
  const EmulatorPtr& emu = out_.emulator();
  if (!emu) return std::nullopt;
  return emu->screenText();
}

std::optional<Session::AttentionNote> Session::takeReply(util::SteadyTime now, const ReplyRule& rule,
                                                         const ScreenTest& busyOnScreen) {
  std::lock_guard lk(mu);
  if (closed || archived || !turn_.replyDue(now, out_.lastOutputSteady(), rule)) return std::nullopt;
  const EmulatorPtr& emu = out_.emulator();
  if (emu && busyOnScreen(emu->screenText())) return std::nullopt;
  setTurnStateLocked("done");
  turn_.countReply();
  return AttentionNote{out_.recent(rule.tailBytes), displayName()};
}

std::optional<Session::AttentionNote> Session::takeQuestion(const ScreenTest& promptOnScreen, bool gated) {
  std::lock_guard lk(mu);
  const EmulatorPtr& emu = out_.emulator();
  const bool open = !closed && !archived && emu;
  if (gated && turn_.questionSawScreen(out_.screenRev()) && open) return std::nullopt;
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
  if (const uint64_t rev = out_.screenRev(); !turn_.hintsCurrent(rev)) {
    const EmulatorPtr& emu = out_.emulator();
    turn_.noteHints(rev, readScreen(emu ? emu->screenText() : std::string()));
  }
  const std::string_view next = turn_.settledState(now, out_.lastOutputSteady(), rule);
  if (!next.empty()) setTurnStateLocked(next);
}

bool Session::takeIdleDone(util::SteadyTime now, std::chrono::nanoseconds idle) {
  std::lock_guard lk(mu);
  return !closed && turn_.takeIdleDone(now, out_.lastOutputSteady(), idle);
}

}  // namespace session
