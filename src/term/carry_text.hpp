#pragma once
// The carry-over text: history of earlier console generations, kept as
// styled text when a revival resumes a conversation in a fresh console.
#include <string>
#include <string_view>

namespace term {

class Emulator;

inline constexpr size_t kCarryMaxBytes = 4194304;  // 4 MiB
inline constexpr size_t kCarryMaxLineEnds = 20000;
// ESC "[0m" CR LF: the end of every line rendered from an emulator.
inline constexpr std::string_view kResetEOL = "\x1b[0m\r\n";
inline constexpr std::string_view kCarryDivider =
    "\x1b[2m\xe2\x94\x80\xe2\x94\x80 session restarted \xe2\x94\x80\xe2\x94\x80\x1b[0m";
inline constexpr std::string_view kCarryDroppedMarker =
    "\x1b[2m\xe2\x94\x80\xe2\x94\x80 older output dropped \xe2\x94\x80\xe2\x94\x80\x1b[0m";

// Erases the outgoing emulator's screen (which moves its non-blank rows into
// its scrollback) and renders every scrollback line, oldest first, each
// followed by ESC "[0m" CR LF. Empty without an emulator, when the erase
// fails, or when the scrollback is then empty.
std::string renderCarryGeneration(Emulator* outgoing);
// carry + the outgoing generation + the "session restarted" divider line,
// trimmed; empty when both the carry and the generation are empty.
std::string appendCarryGeneration(std::string_view carry, Emulator* outgoing);
// Bounds the carry to its last 4 MiB (from a line start) and 20,000 line
// ends, with the "older output dropped" marker line in front when anything
// was cut.
std::string trimCarryFront(std::string text);

}  // namespace term
