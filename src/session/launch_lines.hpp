#pragma once
// Default launch lines of the harnesses, typed into a revived session that
// has no run line of its own, and the choice of what a revival types. The
// programs are named bare so the session's shell finds them on its PATH.
#include <string>
#include <string_view>

#include "session/run_record.hpp"

namespace session {

std::string providerLaunchCommand(std::string_view provider);

// The line a revival types into the new console: the run line, or the
// provider's default when there is none. Nothing (the shell alone) for a
// sign-in session, whose sign-in ran once and is never repeated, and for a
// session whose harness the user ended while keeping the shell.
std::string revivalLaunchLine(const RunInfo& rec);

}  // namespace session
