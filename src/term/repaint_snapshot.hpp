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
// then the sequences that restore, after the screen is drawn, the state in
// force: the alternate screen, saved cursors, tab stops, scroll region and
// margins, origin mode, a wrap pending at the last column, the pen, the
// character sets and their shift, autowrap, insert and newline modes, and
// the modes that change what the client sends (cursor keys and keypad,
// bracketed paste, mouse and focus reports) or shows (the cursor). A client
// attaching late shows what the session's programs drew, and their later
// output lands there as it does in the session.
std::string buildRepaintSnapshot(const Emulator& emu, std::string_view carry);

}  // namespace term
