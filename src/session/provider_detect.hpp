#pragma once
// Provider sniffing from a harness's start-up banner on the screen.
#include <string>
#include <string_view>

namespace session {

// Sessions stop sniffing after this many output bytes.
inline constexpr size_t kProviderScanBytes = 32768;

// "claude", "codex", "gemini" or empty, from the first banner line (top to
// bottom) of the plain screen text.
std::string detectProvider(std::string_view screenText);

}  // namespace session
