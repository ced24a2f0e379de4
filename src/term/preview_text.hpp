#pragma once
// The plain-text preview of a session: the last lines of its screen.
#include <string>
#include <string_view>

namespace term {

// Of the plain screen text (rows separated by LF), drops trailing blank rows
// and gives the last `lines` rows (none when `lines` <= 0), trailing blanks
// removed, joined with LF.
std::string previewFromScreen(std::string_view screenText, int lines);

// The plain screen text (as Emulator::screenText) that a fresh terminal of
// cols x rows shows once it has been given `output`: a stored repaint
// snapshot or any stretch of raw console output. What scrolls off the top
// is dropped.
std::string screenTextOfOutput(std::string_view output, int cols, int rows);

}  // namespace term
