#pragma once
// What the session host asks of the chat view.
#include <string_view>

namespace chat {

// Whether a session of this harness (or, without a harness id, this
// provider) can be shown as a chat conversation.
bool chatConversationCapable(std::string_view harnessID, std::string_view provider);

}  // namespace chat
