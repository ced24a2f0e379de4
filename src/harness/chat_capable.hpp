#pragma once
// Which hosted tools write a transcript the chat view can read.
#include <string_view>

namespace harness {

// Whether a session of this harness (or, without a harness id, this
// provider) can be shown as a chat conversation.
bool chatConversationCapable(std::string_view harnessID, std::string_view provider);

}  // namespace harness
