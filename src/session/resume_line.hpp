#pragma once
// Whether a harness launch line resumes a stored conversation by its id. A
// revival that resumes a conversation folds the old screen into the carried
// history and starts a fresh screen.
#include <string_view>

namespace session {

bool isConversationResumeCommand(std::string_view line);

}  // namespace session
