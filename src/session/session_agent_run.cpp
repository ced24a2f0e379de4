// What agent runs need of a session: the task seed state, the inspect
// repaint, and the Codex hooks of a launch.
#include "session/session.hpp"

#include "platform/pty.hpp"

namespace session {

void Session::setTaskSeedState(std::string_view state, std::string_view source, bool stamp) {
  std::lock_guard lk(mu);
  TaskState = state;
  TaskSubmitSource = source;
  if (stamp) TaskSubmittedAt = util::now();
}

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
