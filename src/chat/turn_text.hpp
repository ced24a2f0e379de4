#pragma once
// The text rules of transcript turns: what a message's content says, which
// call it made, which question it asks, which user texts are the harness's
// own plumbing, and how reasoning is condensed into a short turn.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/transcript_record.hpp"
#include "chat/turns.hpp"

namespace chat {

struct contentText {
  std::string text;  // the text pieces joined by "\n"
  std::string tool;  // the first tool name called
  bool toolOnly = false;
  bool error = false;  // a tool result reported an error
};

contentText blockText(const recordContent& content);
std::optional<chatQuestion> questionFromContent(const recordContent& content);
std::vector<std::string> questionResultIDs(const recordContent& content);

// A short description of a tool call's input (at most 96 characters); the
// tool's name plays no part.
std::string toolHint(std::string_view toolName, const recordToolInput& input);
// The hint of the content's last tool call that has one.
std::string blockTextHint(const recordContent& content);

bool harnessInjected(const transcriptRecord& rec);
bool harnessPlumbing(std::string_view text);
std::string unwrapUserQuery(std::string_view text);

// A reasoning turn of at most 600 characters (plus "…"), or none for a blank
// text.
std::optional<chatTurn> chatReasoningTurn(int64_t seq, std::string_view ts, std::string_view headingHint,
                                          std::string_view text);
std::string chatReasoningHeading(std::string_view text);
std::string chatReasoningClipLine(std::string_view text, size_t mostChars);
std::string chatReasoningJoinSummary(const recordContent& summary);
std::string claudeThinkingText(const recordContent& content);

}  // namespace chat
