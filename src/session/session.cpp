/*
 * Builds a session from its options and forwards identity changes to the run record together with
 * the current home policy.
 */
#include "session/session.hpp"

#include "harness/harness.hpp"
#include "platform/pty.hpp"
#include "session/prefs.hpp"
#include "session/session_home.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace session {

Session::Session(SessionOptions options)
    : ringSweeper_(std::move(options.ringSweeper)),
      seams_(std::move(options.seams)),
      codexWatch_(options.codexWatch),
      clock_(std::move(options.clock)),
      console_(options.console),
      manager(std::move(options.manager)) {
  // The console start is used twice, for console_ and for the locked state, so it is copied in
  // both places while the other members may be moved from.
  state_.lock()->console = ConsoleState(options.console);
}
Session::~Session() = default;

void Session::setIdentity(const std::string& harnessId, const std::string& model, const std::string& role,
                          const std::string& parentRunId) {
  // Read before taking the lock: the first call reads the preferences file.
  const std::string policy = currentHomePolicy();
  record_.setIdentity(policy, harnessId, model, role, parentRunId);
}

}  // namespace session
