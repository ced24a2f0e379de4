#pragma once
// The repaint snapshot: the bytes that rebuild a session's history, screen
// and cursor in a fresh terminal of the same size.
#include <string>
#include <string_view>

namespace term {

class Emulator;

// ESC "[?1049l" ESC "[!p" ESC "[0m" ESC "[2J" ESC "[3J" ESC "[H": leave the
// alternate screen, soft reset, default attributes, erase screen and
// scrollback, cursor home.
inline constexpr std::string_view kRepaintPrefix = "\x1b[?1049l\x1b[!p\x1b[0m\x1b[2J\x1b[3J\x1b[H";

// The reset prefix, the carry-over text unchanged, the scrollback lines, the
// screen rows and the cursor position, built in one pass into one buffer;
// then the sequences that set the terminal modes in force (cursor shown or
// hidden, bracketed paste, cursor keys and keypad, mouse and focus reports,
// the alternate screen, a wrap pending at the last column, the pen), so a
// client attaching late sends and shows what the session's programs expect.
std::string buildRepaintSnapshot(const Emulator& emu, std::string_view carry);

}  // namespace term
