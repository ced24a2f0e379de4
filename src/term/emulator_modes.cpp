// Terminal modes (DEC private modes and their reset), the alternate screen,
// and the sequences that put a fresh terminal into the modes in force.
#include "term/emulator_state.hpp"

#include <cstdio>
#include "util/utf8.hpp"

namespace term {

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
  saved = Saved{};
}

void Emulator::Impl::hardReset() {
  softReset();
  mode = Modes{};
  newlineMode = false;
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
      moveTo(0, 0, true);
      break;
    case 7:
      autoWrap = on;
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
  if (on == altActive) return;
  altActive = on;
  lastRow = -1;
  if (on) eraseCells(alt, 0, alt.rows, 0, alt.cols, false);
}

// What follows the snapshot's fixed bytes. Those show the current screen
// on the main screen; with the alternate screen active the main screen's
// own rows are drawn back over it, then the alternate screen is entered
// and drawn, so a later leave shows what the session's terminal shows.
void Emulator::Impl::appendModes(std::string& out, int curRow, int curCol) const {
  char buf[48];
  if (altActive) {
    out += "\x1b[H";
    for (int r = 0; r < primary.rows; r++) {
      out += "\x1b[2K";
      appendRenderedRow(out, primary.row(r));
      out += "\x1b[0m";
      if (r + 1 < primary.rows) out += "\r\n";
    }
    // Entering saves the cursor that leaving brings back.
    out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", saved.cy + 1, saved.cx + 1)));
    out += "\x1b[?1049h\x1b[H";
    for (int r = 0; r < alt.rows; r++) {
      appendRenderedRow(out, alt.row(r));
      out += "\x1b[0m";
      if (r + 1 < alt.rows) out += "\r\n";
    }
    int k = std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", curRow + 1, curCol + 1);
    out.append(buf, size_t(k));
  }
  if (wrapNext) {
    // The cursor sits past a full last column: the next character wraps
    // first. Writing that column's character again puts a fresh terminal
    // into the same state.
    const Grid& g = grid();
    const ScreenRow& l = g.row(cy);
    int c = g.cols - 1;
    if (c > 0 && l.cells[size_t(c)].isTail()) c--;
    const Cell cell = l.cells[size_t(c)].toCell();
    out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", cy + 1, c + 1)));
    appendCellStyle(out, cell);
    char32_t ch = cell.ch == 0 || cell.ch == Cell::kWideTail ? U' ' : cell.ch;
    util::appendRune(out, ch);
    if (const auto* m = (cell.attrs & attr::kCombining) ? l.marksAt(c) : nullptr)
      for (char32_t x : *m) util::appendRune(out, x);
    out += "\x1b[0m";
  }
  // The pen in force, so text that follows has the session's style.
  if (!pen.sameStyle(ScreenCell{})) appendCellStyle(out, pen.toCell());
  if (!mode.cursorVisible) out += "\x1b[?25l";
  if (mode.cursorKeysApp) out += "\x1b[?1h";
  if (mode.keypadApp) out += "\x1b=";
  if (mode.bracketedPaste) out += "\x1b[?2004h";
  if (mode.focusReporting) out += "\x1b[?1004h";
  if (mode.mouseTracking) out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[?%dh", mode.mouseTracking)));
  if (mode.mouseEncoding) out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[?%dh", mode.mouseEncoding)));
}

}  // namespace term
