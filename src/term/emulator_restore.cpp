// What follows the repaint snapshot's fixed bytes: the sequences that bring
// a fresh terminal, just reset and showing the screen, into every state of
// this one that changes how later output lands or what the client sends.
#include <cstdio>
#include <cstring>

#include "term/emulator_state.hpp"
#include "util/utf8.hpp"

namespace term {

namespace {

constexpr std::string_view kSaveCursor =
    "\x1b"
    "7";  // DECSC

void appendCup(std::string& out, int row, int col) {
  char buf[32];
  out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1)));
}

void appendPrivateMode(std::string& out, int mode, bool on) {
  char buf[24];
  out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[?%d%c", mode, on ? 'h' : 'l')));
}

// The sequences that set a pen, character sets and shift on a terminal in
// their defaults; with `undo`, the ones that bring it back to the defaults.
void appendPenAndCharsets(std::string& out, const ScreenCell& pen, const uint8_t (&charset)[4], int gl, bool undo) {
  if (!pen.sameStyle(ScreenCell{})) {
    if (undo) out += "\x1b[0m";
    else appendCellStyle(out, pen.toCell());
  }
  if (pen.isProtected()) out += undo ? "\x1b[0\"q" : "\x1b[1\"q";
  for (int i = 0; i < 4; i++) {
    if (charset[i] == 0) continue;
    out += '\x1b';
    out += char('(' + i);
    out += undo ? 'B' : '0';
  }
  if (gl == 1) out += undo ? '\x0f' : '\x0e';
}

}  // namespace

// A saved cursor (DECSC) as the terminal in its defaults (no margins)
// takes it: pen, character sets, origin mode and the position, saved, then
// the defaults back.
void Emulator::Impl::appendSavedCursor(std::string& out, const Saved& s, std::string_view save) const {
  appendPenAndCharsets(out, s.pen, s.charset, s.gl, false);
  if (s.originMode) appendPrivateMode(out, 6, true);
  appendCup(out, s.cy, s.cx);  // without margins, origin-relative is absolute
  out += save;
  appendPenAndCharsets(out, s.pen, s.charset, s.gl, true);
  if (s.originMode) appendPrivateMode(out, 6, false);
}

// The order matters: everything that moves the cursor (the alternate
// screen, saved cursors, tab stops, margins, origin mode) comes before the
// cursor's own position; a pending wrap is made by writing the last column
// again before the pen, the character sets, insert mode and the rest are
// set, so none of them changes what that write does.
void Emulator::Impl::appendState(std::string& out) const {
  bool moved = false;
  const Saved none{};
  if (altActive) {
    // The main screen's own rows are drawn back over the alternate screen
    // the fixed bytes showed; entering the alternate screen then saves the
    // main screen's saved cursor, which leaving brings back.
    out += "\x1b[H";
    for (int r = 0; r < primary.rows; r++) {
      out += "\x1b[2K";
      appendRenderedRow(out, primary.row(r));
      out += "\x1b[0m";
      if (r + 1 < primary.rows) out += "\r\n";
    }
    appendSavedCursor(out, savedOf[0], "\x1b[?1049h");
    out += "\x1b[H";
    for (int r = 0; r < alt.rows; r++) {
      appendRenderedRow(out, alt.row(r));
      out += "\x1b[0m";
      if (r + 1 < alt.rows) out += "\r\n";
    }
    moved = true;
  } else if (savedOf[0] != none) {
    appendSavedCursor(out, savedOf[0], kSaveCursor);
    moved = true;
  }
  if (savedOf[1] != none) {
    // The alternate screen's own saved cursor, saved there (entered and
    // left without a save or a restore of the main screen's).
    if (!altActive) out += "\x1b[?1047h";
    appendSavedCursor(out, savedOf[1], kSaveCursor);
    if (!altActive) out += "\x1b[?1047l";
    moved = true;
  }
  bool defaultTabs = true;
  for (size_t c = 0; c < tabs.size(); c++) defaultTabs = defaultTabs && tabs[c] == (c % 8 == 0 && c > 0);
  if (!defaultTabs) {
    out += "\x1b[3g";
    for (size_t c = 0; c < tabs.size(); c++)
      if (tabs[c]) {
        appendCup(out, 0, int(c));
        out += "\x1bH";
      }
    moved = true;
  }
  char buf[48];
  if (top != 0 || bot != rows()) {
    out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%dr", top + 1, bot)));
    moved = true;
  }
  if (lrmm) {
    appendPrivateMode(out, 69, true);
    if (lm != 0 || rm != cols()) out.append(buf, size_t(std::snprintf(buf, sizeof buf, "\x1b[%d;%ds", lm + 1, rm)));
    moved = true;
  }
  if (originMode) {
    appendPrivateMode(out, 6, true);
    moved = true;
  }
  // Positions from here on as the client reads them, relative to the
  // margins in origin mode.
  auto place = [&](int row, int col) {
    if (originMode) appendCup(out, std::max(0, row - top), std::max(0, col - scrollLeft()));
    else appendCup(out, row, col);
  };
  if (wrapNext) {
    // The cursor sits past a full last column: the next character wraps
    // first. Writing that column's character again puts a fresh terminal
    // into the same state.
    const Grid& g = grid();
    const ScreenRow& l = g.row(cy);
    int c = g.cols - 1;
    if (c > 0 && l.cells[size_t(c)].isTail()) c--;
    const Cell cell = l.cells[size_t(c)].toCell();
    place(cy, c);
    appendCellStyle(out, cell);
    char32_t ch = cell.ch == 0 || cell.ch == Cell::kWideTail ? U' ' : cell.ch;
    util::appendRune(out, ch);
    if (const auto* m = (cell.attrs & attr::kCombining) ? l.marksAt(c) : nullptr)
      for (char32_t x : *m) util::appendRune(out, x);
    out += "\x1b[0m";
  } else if (moved) {
    place(cy, cx);
  }
  // The pen and the character sets in force, so text that follows has the
  // session's style and glyphs.
  appendPenAndCharsets(out, pen, charset, gl, false);
  if (!autoWrap) appendPrivateMode(out, 7, false);
  if (insertMode) out += "\x1b[4h";
  if (newlineMode) out += "\x1b[20h";
  if (!mode.cursorVisible) out += "\x1b[?25l";
  if (mode.cursorKeysApp) out += "\x1b[?1h";
  if (mode.keypadApp) out += "\x1b=";
  if (mode.bracketedPaste) out += "\x1b[?2004h";
  if (mode.focusReporting) out += "\x1b[?1004h";
  if (mode.mouseTracking) appendPrivateMode(out, mode.mouseTracking, true);
  if (mode.mouseEncoding) appendPrivateMode(out, mode.mouseEncoding, true);
}

}  // namespace term
