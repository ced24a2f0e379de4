#pragma once
// Console exit classification: the reason and human text recorded when a
// session's console ends.
#include <string>

namespace session {

struct ExitClass {
  std::string reason;  // "clean" or "crash"
  std::string detail;  // human text of the exit
};

// Exit codes as the console layer reports them: a normal exit gives its exit
// status (0..255); a child killed by a signal gives the negated signal
// number.
ExitClass classifyExit(int code);

}  // namespace session
