#pragma once
// Starting a process that outlives its parent: a new session (no controlling
// terminal, so the parent's console interrupts never reach it), standard input
// from /dev/null, standard output and error appended to a log file.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace agent {

struct DetachedCommand {
  std::string program;            // what is executed ("/proc/self/exe" for this program)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "KEY=value" entries
  std::string dir;                // working folder ("" keeps ours)
  std::string logPath;            // appended to (created 0644); "" or unopenable: output discarded
};

// Starts the command detached and released (it is not our child, so it never
// lingers as a zombie). An error when it could not be started; the program's
// own failures after exec go to its log.
util::Status startDetached(const DetachedCommand& cmd);

}  // namespace agent
