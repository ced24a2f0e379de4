#pragma once
// Readers of a live emulator: the alternate-screen capture that keeps a
// full-screen program's last screen in the main history, and the scrollback
// save/restore around a held-back repaint.
#include <string>

#include "term/emulator.hpp"

namespace term {

inline constexpr size_t kAltCaptureMaxLines = 200;

// Empty unless the alternate screen is active and shows at least two
// non-blank lines; otherwise its last (up to 200) lines up to the last
// non-blank one, each followed by ESC "[0m" CR LF.
std::string altScreenCapture(const Emulator* emu);

// Saves the scrollback and starts noting the rows resizes move (see
// Emulator::holdScrollback).
sbSnapshot saveScrollback(Emulator* emu);
// Replaces the scrollback with the saved lines, in order, adjusted for the
// rows resizes moved since the save.
void restoreScrollback(Emulator* emu, const sbSnapshot& saved);

}  // namespace term
