// Terminal modes (DEC private modes and their reset) and the alternate
// screen.
#include "term/emulator_state.hpp"

#include <cstring>

namespace term {

// Puts modes, margins, pen and saved cursors back to defaults but leaves the cells, tab stops and
// newline mode. hardReset builds on it.
void Emulator::Impl::softReset() {
  pen = ScreenCell{};
  originMode = false;
  autoWrap = true;
  insertMode = false;
  lrmm = false;
  top = 0;
  bot = rows();
  lm = 0;
  rm = cols();
  std::memset(charset, 0, sizeof charset);
  gl = 0;
  mode.cursorKeysApp = false;
  mode.keypadApp = false;
  mode.cursorVisible = true;
  savedOf[0] = savedOf[1] = Saved{};
}

void Emulator::Impl::hardReset() {
  softReset();
  mode = Modes{};
  newlineMode = false;
  // Set directly, without setAltScreen, because both screens are blanked just below.
  altActive = false;
  ScreenCell blank;
  for (int r = 0; r < rows(); r++) {
    primary.blankRow(primary.row(r), blank);
    alt.blankRow(alt.row(r), blank);
  }
  cx = cy = 0;
  wrapNext = false;
  lastRow = -1;
  resetTabs();
}

void Emulator::Impl::decMode(int p, bool on) {
  switch (p) {
    case 1: mode.cursorKeysApp = on; break;
    case 6:
      originMode = on;
      // The flag is set first, so this home position already follows the new origin mode.
      moveTo(0, 0, true);
      break;
    case 7:
      autoWrap = on;
      // prepareGlyph wraps on wrapNext without asking autoWrap, so a wrap left pending would still
      // happen.
      if (!on) wrapNext = false;
      break;
    case 25: mode.cursorVisible = on; break;
    case 69:
      lrmm = on;
      if (!on) {
        lm = 0;
        rm = cols();
      }
      break;
    case 47:
    case 1047: setAltScreen(on); break;
    case 1048:
      if (on) saveCursor();
      else restoreCursor();
      break;
    case 1049:
      if (on) {
        // The cursor is saved before the switch and, on the way back, restored after it, so both
        // steps act while the main screen is active.
        saveCursor();
        setAltScreen(true);
      } else {
        setAltScreen(false);
        restoreCursor();
      }
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      // Setting one tracking mode replaces the other; resetting any ends tracking.
      mode.mouseTracking = on ? p : 0;
      break;
    case 1005:
    case 1006:
    case 1015:
      if (on) mode.mouseEncoding = p;
      else if (mode.mouseEncoding == p) mode.mouseEncoding = 0;
      break;
    case 1004: mode.focusReporting = on; break;
    case 2004: mode.bracketedPaste = on; break;
    default: break;
  }
}

void Emulator::Impl::setAltScreen(bool on) {
  // Entering twice must not erase the alternate screen again, so a repeated request ends here.
  if (on == altActive) return;
  altActive = on;
  lastRow = -1;
  if (on) eraseCells(alt, 0, alt.rows, 0, alt.cols, false);
}

}  // namespace term
