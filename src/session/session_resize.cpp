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
  std::lock_guard lk(wmu);
  return {cols, rows};
}

bool Session::Resize(int16_t c, int16_t r) {
  if (!gridInBounds(c, r)) return false;
  {
    std::lock_guard wlk(wmu);
    const int64_t now = util::steadyNanos();
    if (c == cols && r == rows) {
      // A client repeating its size keeps a young suppression alive.
      reprint_.keepAlive(now);
      return false;
    }
    cols = c;
    rows = r;
    // The emulator is replaced only with wmu held too, so it is stable
    // here; both are read under mu since the read loop drops the console
    // holding mu alone.
    EmulatorPtr e;
    PtyPtr console;
    {
      std::lock_guard lk(mu);
      e = out_.emulator();
      console = pty;
    }
    if (e && !e->altScreen()) reprint_.arm(now, *e);
    if (console) (void)console->resize(c, r);
    if (e) e->resize(c, r);
  }
  std::lock_guard lk(mu);
  out_.touchScreen();
  lastResize = util::now();
  out_.broadcastControl(resizeFrame(c, r));
  return true;
}

void Session::settleReprint() {
  std::lock_guard lk(mu);
  if (!reprint_.active()) return;
  std::optional<term::sbSnapshot> saved = reprint_.takeSaved();
  if (const EmulatorPtr& emu = out_.emulator()) {
    // Only a scrollback that was saved when suppression was armed replaces
    // the current one.
    if (saved) term::restoreScrollback(emu.get(), *saved);
    publishRepaintLocked(streamSnapshotLocked());
  } else {
    out_.markRepainted();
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
