// The screen watchers' steps on one session: each reads the output and
// lifecycle state and changes the turn and attention state in one step
// under the session lock. What counts as a prompt or a busy harness is the
// watchers' knowledge; they pass it in as screen tests.
#include "session/session.hpp"
#include "util/strings.hpp"

namespace session {

// Falls back to ID when the title is empty or only whitespace. It must not lock state_: takeReply
// and takeQuestion call it while they hold that lock.
std::string Session::displayName() const {
  const std::string title = record_.title();
  std::string t(util::trimSpace(title));
  return t.empty() ? ID : t;
}

std::string Session::recentOutput(size_t maxBytes) { return state_.lock()->out.recent(maxBytes); }

// nullopt means there is no emulator, not that the screen is blank.
std::optional<std::string> Session::screenText() {
  auto st = state_.lock();
  const EmulatorPtr& emu = st->out.emulator();
  if (!emu) return std::nullopt;
  return emu->screenText();
}

std::optional<Session::AttentionNote> Session::takeReply(util::SteadyTime now, const ReplyRule& rule,
                                                         const ScreenTest& busyOnScreen) {
  auto st = state_.lock();
  if (!st->console.open() || !st->turn.replyDue(now, st->out.lastOutputSteady(), rule)) return std::nullopt;
  const EmulatorPtr& emu = st->out.emulator();
  // The screen is tested only once a reply is due. With no emulator this test is skipped and
  // replyDue alone decides. The callback runs under the session lock, so it must not call methods
  // that take it.
  if (emu && busyOnScreen(emu->screenText())) return std::nullopt;
  setTurnState(st, "done");
  st->turn.countReply();
  return AttentionNote{st->out.recent(rule.tailBytes), displayName()};
}

std::optional<Session::AttentionNote> Session::takeQuestion(const ScreenTest& promptOnScreen, bool gated) {
  auto st = state_.lock();
  const EmulatorPtr& emu = st->out.emulator();
  const bool open = st->console.open() && emu;
  // A gated call skips a screen already seen, but only while open: otherwise it must go on to
  // clear the question below.
  if (gated && st->turn.questionSawScreen(st->out.screenRev()) && open) return std::nullopt;
  if (!open) {
    st->turn.noteQuestion(false);
    return std::nullopt;
  }
  std::string screen = emu->screenText();
  // The result is noted even when no prompt shows.
  if (!st->turn.noteQuestion(promptOnScreen(screen))) return std::nullopt;
  setTurnState(st, "waiting");
  return AttentionNote{std::move(screen), displayName()};
}

void Session::settleTurn(util::SteadyTime now, util::WallTime wall, const SettleRule& rule,
                         const std::function<TurnHints(const std::string& screen)>& readScreen) {
  auto st = state_.lock();
  // Runs before the early return, so closed or settled sessions catch up too.
  runtimeCatchUp(st, wall);
  if (!st->console.open() || !st->turn.settling()) return;
  // The screen is read again only when the hints are out of date for this revision; settledState
  // is still asked each time, since it also depends on the clock.
  if (const uint64_t rev = st->out.screenRev(); !st->turn.hintsCurrent(rev)) {
    const EmulatorPtr& emu = st->out.emulator();
    st->turn.noteHints(rev, readScreen(emu ? emu->screenText() : std::string()));
  }
  const std::string_view next = st->turn.settledState(now, st->out.lastOutputSteady(), rule);
  // An empty result leaves the turn state as it is.
  if (!next.empty()) setTurnState(st, next);
}

bool Session::takeIdleDone(util::SteadyTime now, std::chrono::nanoseconds idle) {
  auto st = state_.lock();
  // A closed console ends the test first, so the turn's takeIdleDone is not called.
  return !st->console.closed() && st->turn.takeIdleDone(now, st->out.lastOutputSteady(), idle);
}

}  // namespace session
