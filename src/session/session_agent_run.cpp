// What agent runs need of a session: the inspect repaint and the console
// child.
#include "session/session.hpp"

#include "platform/pty.hpp"

namespace session {

std::string Session::inspectSnapshot() { return buildSnapshot(state_.lock()); }

pid_t Session::consoleChildPid() {
  PtyPtr console = currentConsole();
  if (!console || console->isClosed()) return -1;
  return console->pid();
}

}  // namespace session
