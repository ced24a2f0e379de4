#pragma once
// Titles of chat session cards: whether a session's own title says no more
// than which harness it runs, and the first user prompt of a transcript.
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/transcript_record.hpp"

namespace chat {

bool chatGenericTitle(std::string_view title, std::string_view harnessID, std::string_view provider);
// The transcript's first user prompt, shortened; "" when the first 64 KiB
// hold none. Cached per path: a title once found is kept, an empty one is
// read again when `size` changes.
std::string chatTranscriptTitle(const std::string& path, int64_t size);
std::string chatFlattenContent(const recordContent& content);
std::string chatShortenTitle(std::string_view text);

// Test hook.
void chatTitleCacheClear();

}  // namespace chat
