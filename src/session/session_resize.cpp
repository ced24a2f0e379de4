// Resize and reprint suppression: a grid change on the primary screen holds
// the console's repaint back from the ring and the clients until it settles,
// then one repaint snapshot takes its place.
#include <algorithm>

#include "platform/pty.hpp"
#include "session/control_frames.hpp"
#include "session/manager.hpp"
#include "session/reprint_suppression.hpp"
#include "session/session.hpp"
#include "term/screen_capture.hpp"
#include "util/timefmt.hpp"

namespace session {

bool gridInBounds(int64_t c, int64_t r) {
  return c >= 2 && c <= kMaxGridSide && r >= 2 && r <= kMaxGridSide && c * r <= kMaxGridCells;
}

std::pair<int16_t, int16_t> clampGrid(int64_t c, int64_t r) {
  c = std::clamp<int64_t>(c, 2, kMaxGridSide);
  r = std::clamp<int64_t>(r, 2, kMaxGridSide);
  if (c * r > kMaxGridCells) r = kMaxGridCells / c;
  return {int16_t(c), int16_t(r)};
}

std::pair<int16_t, int16_t> Session::Grid() {
  auto w = console_.lockWrites();
  return {w->cols, w->rows};
}

bool Session::Resize(int16_t c, int16_t r) {
  if (!gridInBounds(c, r)) return false;
  {
    auto w = console_.lockWrites();
    const int64_t now = util::steadyNanos();
    if (c == w->cols && r == w->rows) {
      // A client repeating its size keeps a young suppression alive.
      reprint_.keepAlive(now);
      return false;
    }
    w->cols = c;
    w->rows = r;
    // The emulator is replaced only with the write lock held too, so it is
    // stable here; both are read under the session lock since the read loop
    // drops the console holding that lock alone.
    EmulatorPtr e;
    PtyPtr console;
    {
      auto st = state_.lock();
      e = st->out.emulator();
      console = st->console.current();
    }
    if (e && !e->altScreen()) reprint_.arm(now, *e);
    if (console) (void)console->resize(c, r);
    if (e) e->resize(c, r);
  }
  auto st = state_.lock();
  st->out.touchScreen();
  st->console.noteResize(wallNow());
  st->out.broadcastControl(resizeFrame(c, r));
  return true;
}

void Session::settleReprint() {
  auto st = state_.lock();
  if (!reprint_.active()) return;
  std::optional<term::sbSnapshot> saved = reprint_.takeSaved();
  if (const EmulatorPtr& emu = st->out.emulator()) {
    // Only a scrollback that was saved when suppression was armed replaces
    // the current one.
    if (saved) term::restoreScrollback(emu.get(), *saved);
    publishRepaint(st, streamSnapshot(st));
  } else {
    st->out.markRepainted();
  }
  reprint_.disarm();
}

std::chrono::milliseconds Manager::settleReprints() {
  bool settling = false;
  const int64_t now = util::steadyNanos();
  for (const SessionPtr& s : List()) {
    if (!s->reprint().active()) continue;
    if (s->reprint().settling(now)) {
      settling = true;
    } else {
      s->settleReprint();
    }
  }
  return settling ? kReprintPoll : kReprintIdleCheck;
}

}  // namespace session
