/*
 * Recognises a harness by the fixed opening words of its banner, matched only at the start of a
 * screen line once leading marks are stripped. A cheap test on raw output spares callers needless
 * scans; no state is kept.
 */
#include "session/provider_detect.hpp"

#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace session {

namespace {

// Prompt marks, bullets and box bars that banners put in front of their text.
bool isBannerLead(char32_t r) {
  switch (r) {
    case U'✻':
    case U'✳':
    case U'✶':
    case U'✱':
    case U'❯':
    case U'›':
    case U'»':
    case U'*':
    case U'>':
    case U'_':
    case U'#':
    case U'$':
    case U'|':
    case U'│':
    case U'┃':
    case U'▌':
    case U'▎':
    case U' ':
    case U'\t': return true;
    default: return false;
  }
}

}  // namespace

bool mayCompleteBanner(std::string_view chunk) {
  // Longer than the echo of any key.
  constexpr size_t kRunBytes = 16;
  return chunk.size() >= kRunBytes || chunk.find_first_of("\r\n") != std::string_view::npos;
}

std::string detectProvider(std::string_view screenText) {
  size_t start = 0;
  // A last line without a newline sets nl to the text's size, so start lands one past it and the
  // loop ends.
  while (start <= screenText.size()) {
    size_t nl = screenText.find('\n', start);
    if (nl == std::string_view::npos) nl = screenText.size();
    std::string_view line = util::trimSpace(screenText.substr(start, nl - start));
    // "│ ✻ OpenAI Codex" loses bar, space, star and space before matching; a banner phrase further
    // into a line doesn't count.
    while (!line.empty()) {
      size_t len = 0;
      char32_t r = util::decodeRune(line, 0, len);
      if (!isBannerLead(r)) break;
      line.remove_prefix(len);
    }
    if (line.starts_with("Welcome to Claude Code")) return "claude";
    if (line.starts_with("OpenAI Codex")) return "codex";
    if (line.starts_with("Gemini CLI")) return "gemini";
    start = nl + 1;
  }
  return {};
}

}  // namespace session
