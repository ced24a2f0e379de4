/*
 * Answers from fixed lists of names, compared trimmed and in lower case. A harness id that is not
 * blank decides alone, so an unlisted id gives false whatever the provider.
 */
#include "harness/chat_capable.hpp"

#include <string>

#include "util/strings.hpp"

namespace harness {

bool chatConversationCapable(std::string_view harnessID, std::string_view provider) {
  std::string h = util::toLower(util::trimSpace(harnessID));
  if (!h.empty()) return h == "grok" || h == "codex" || h == "gemini" || h == "hermes" || h == "claude-code";
  std::string p = util::toLower(util::trimSpace(provider));
  return p == "grok" || p == "codex" || p == "hermes" || p == "claude" || p == "openai" || p == "gemini" ||
         p == "anthropic";
}

}  // namespace harness
