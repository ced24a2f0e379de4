// What agent runs need of a session: the inspect repaint and the console
// child.
#include "session/session.hpp"

#include "platform/pty.hpp"

namespace session {

std::string Session::inspectSnapshot() {
  std::lock_guard lk(mu);
  return buildSnapshotLocked();
}

pid_t Session::consoleChildPid() {
  PtyPtr console;
  {
    std::lock_guard lk(mu);
    console = pty;
  }
  if (!console || console->isClosed()) return -1;
  return console->pid();
}

}  // namespace session
