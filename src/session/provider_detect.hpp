#pragma once
// Provider sniffing from a harness's start-up banner on the screen.
#include <string>
#include <string_view>

namespace session {

// Sessions stop sniffing after this many output bytes.
inline constexpr size_t kProviderScanBytes = 32768;

// Whether a chunk of output can complete a banner line, so that the screen
// is worth reading again: a line break or a run of output, not a
// keystroke's echo (building the screen's text costs far more than
// parsing a few bytes, and it is done under the session's lock).
bool mayCompleteBanner(std::string_view chunk);

// "claude", "codex", "gemini" or empty, from the first banner line (top to
// bottom) of the plain screen text.
std::string detectProvider(std::string_view screenText);

}  // namespace session
