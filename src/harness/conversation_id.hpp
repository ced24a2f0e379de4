#pragma once
// The text form of a Claude Code, Codex or Gemini conversation id: a UUID,
// hexadecimal digits of either case in groups of 8, 4, 4, 4 and 12.
#include <string_view>

namespace harness {

bool isConversationUUID(std::string_view id);

}  // namespace harness
