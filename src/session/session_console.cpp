// The console's side of a session that callers outside the session's own
// files reach: binding the first console, restoring an archived session,
// removal, and the console's generation and birth time.
#include "session/session.hpp"

namespace session {

void Session::bindConsole(PtyPtr console, int16_t c, int16_t r, std::weak_ptr<Manager> m) {
  pty = std::move(console);
  cols = c;
  rows = r;
  ptyEpoch = 1;
  manager = std::move(m);
  ptyBornAt = util::now();
}

void Session::restoreArchived(int64_t c, int64_t r, int64_t epoch, int64_t saved) {
  std::tie(cols, rows) = clampGrid(c, r);
  ptyEpoch = epoch;
  savedAt = saved;
  closed = true;
  archived = true;
}

PtyPtr Session::markRemoved() {
  std::lock_guard lk(mu);
  removed = true;
  return pty;
}

int64_t Session::consoleEpoch() {
  std::lock_guard lk(mu);
  return ptyEpoch;
}

util::WallTime Session::consoleBornAt() {
  std::lock_guard lk(mu);
  return ptyBornAt;
}

util::Status Session::reviveArchived() {
  std::lock_guard lk(wmu);
  return reviveArchivedLocked();
}

void Session::setConsoleForTest(int16_t c, int16_t r, int64_t epoch) {
  {
    std::lock_guard lk(wmu);
    cols = c;
    rows = r;
  }
  std::lock_guard lk(mu);
  ptyEpoch = epoch;
}

void Session::setLifecycleForTest(bool isClosed, bool isArchived) {
  std::lock_guard lk(mu);
  closed = isClosed;
  archived = isArchived;
}

void Session::setConsoleBornAtForTest(util::WallTime t) {
  std::lock_guard lk(mu);
  ptyBornAt = t;
}

void Session::setManagerForTest(std::weak_ptr<Manager> m) { manager = std::move(m); }

PtyPtr Session::consoleForTest() {
  std::lock_guard lk(mu);
  return pty;
}

}  // namespace session
