#pragma once
// Default launch lines of the harnesses, typed into a revived session that
// has no run line of its own. The programs are named bare so the session's
// shell finds them on its PATH.
#include <string>
#include <string_view>

namespace session {

std::string providerLaunchCommand(std::string_view provider);

}  // namespace session
