#include "session/revive.hpp"

#include <csignal>
#include <cstring>

#include "util/strings.hpp"

namespace session {

ExitClass classifyExit(int code) {
  if (code == 0) return {"clean", "exited"};
  if (code < 0) {
    int sig = -code;
    // A bad memory access is the nearest kin of an access violation.
    if (sig == SIGSEGV || sig == SIGBUS) return {"crash", "crashed (access violation)"};
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev) return {"crash", util::sprintf("killed by signal %d (SIG%s)", sig, abbrev)};
    return {"crash", util::sprintf("killed by signal %d", sig)};
  }
  return {"crash", util::sprintf("exited with code %d", code)};
}

}  // namespace session
