#pragma once
// The emulator's state behind its public face (emulator.hpp): cursor, pen,
// modes, margins, tab stops, character sets, saved cursor, the two screens
// and the scrollback. Its operations are grouped by concern, each group in
// a file of its own; only the emulator's own files include this.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "term/emulator.hpp"
#include "term/row_text.hpp"
#include "term/screen_cell.hpp"
#include "term/screen_grid.hpp"
#include "term/stored_line.hpp"
#include "term/vt_parser.hpp"

namespace term {

// A scrollback line larger than this (a wide row of many styles) is an
// allocation of its own rather than a share of the store's blocks.
inline constexpr size_t kMaxStoredLine = 4096;

struct Emulator::Impl {
  mutable std::mutex mu;
  VtParser parser;

  Grid primary;
  Grid alt;
  bool altActive = false;
  FifoStore sbStore{kMaxStoredLine};  // where the lines of sb are kept
  std::deque<StoredLine> sb;          // text plus style runs, not cells
  size_t sbCap = 0;

  // Notes kept while a saved scrollback waits to be put back (holdScrollback):
  // for each of the newest scrollback lines added since, whether a resize
  // (true) or output (false) put it there; the resize-pushed rows; and how
  // many saved lines a growth took back onto the screen.
  bool holding = false;
  std::vector<bool> sinceHold;
  std::vector<StoredLine> resizePushed;
  size_t savedTakenBack = 0;

  // Terminal state.
  int cx = 0, cy = 0;
  bool wrapNext = false;     // the last column was written; the next character wraps first
  int top = 0, bot = 0;      // scroll region rows [top, bot)
  int lm = 0, rm = 0;        // left/right margins [lm, rm), used while lrmm
  bool lrmm = false;         // DECLRMM
  bool originMode = false;   // DECOM
  bool autoWrap = true;      // DECAWM
  bool insertMode = false;   // IRM
  bool newlineMode = false;  // LNM
  ScreenCell pen;            // style of newly written cells (no character, narrow; may be protected)
  uint8_t charset[4] = {};   // G0-G3: 0 ASCII, 1 DEC special graphics
  int gl = 0;                // which of G0-G3 prints
  std::vector<uint8_t> tabs;
  Modes mode;
  // What DECSC keeps; one per screen (main, alternate), as xterm does, so
  // a program that saves inside the alternate screen and leaves it finds
  // the main screen's own saved cursor there.
  struct Saved {
    int cx = 0, cy = 0;
    ScreenCell pen;
    bool originMode = false;
    uint8_t charset[4] = {};
    int gl = 0;
    bool operator==(const Saved&) const = default;
  } savedOf[2];
  // The cell that took the last character (where combining marks go);
  // valid while the cursor stays right after it.
  int lastRow = -1, lastCol = 0, lastW = 1;

  std::string answers;  // query replies collected during one write
  AnswerFn answerFn;

  Saved& saved() { return savedOf[altActive]; }
  Grid& grid() { return altActive ? alt : primary; }
  const Grid& grid() const { return altActive ? alt : primary; }
  int cols() const { return primary.cols; }
  int rows() const { return primary.rows; }

  ScreenCell blankCell() const {
    ScreenCell c;
    c.bg = pen.bg;
    return c;
  }
  // A cell holding `cp` at width `w` in the pen's style.
  ScreenCell penGlyph(uint32_t cp, int w) const {
    ScreenCell c = pen;
    c.w0 = (pen.w0 & ScreenCell::kStyleBits) | cp | (uint32_t(w) << ScreenCell::kWidthShift);
    return c;
  }

  void pushSb(const Line& l) { pushSb(StoredLine(l, l.cells.size(), &sbStore)); }

  // The record of row `l`, ready to take what is written next at `col` in
  // the pen's style; null (and the record dropped) when that write is out of
  // order. A gap of never-written cells before `col` is taken as blanks.
  [[gnu::always_inline]] RowText* textAt(ScreenRow& l, int col) {
    RowText& t = l.text;
    if (!t.valid()) [[unlikely]]
      return nullptr;
    if (uint32_t(col) != t.cells()) [[unlikely]]
      return textAfterGap(l, col);
    t.style(pen.style(), pen.fg(), pen.bg);
    return &t;
  }
  static void noteWritten(ScreenRow& l, int end) {
    if (l.written < uint32_t(end)) l.written = uint32_t(end);
  }

  int scrollLeft() const { return lrmm ? lm : 0; }
  int scrollRight() const { return lrmm ? rm : cols(); }

  // Printing and wrapping (emulator_print.cpp); feed() runs the parser.
  void feed(const char* data, size_t n);
  [[gnu::noinline]] RowText* textAfterGap(ScreenRow& l, int col);
  void prepareGlyph(int w);
  void advance(int w);
  void putGlyph(char32_t ch, int w);
  void putMark(char32_t mark);
  void printAscii(const char* s, size_t n);
  void putRunAt(ScreenRow& l, const char* s, size_t k);
  void printText(const char32_t* cps, size_t n, std::string_view utf8);

  // Controls, escape and CSI sequences (emulator_dispatch.cpp).
  void execute(uint8_t c);
  void escDispatch(const VtSeq& q, uint8_t f);
  void csiDispatch(const VtSeq& q, uint8_t f);
  void reply(const char* fmt, int a, int b);
  void csiPlain(const VtSeq& q, uint8_t f);

  // SGR: colours and attributes (emulator_sgr.cpp).
  static uint32_t sgrColor(int v);
  void sgr(const VtSeq& q);
  template <class Pen>
  static void sgrParams(const VtSeq& q, Pen& p);

  // Modes, resets and the alternate screen (emulator_modes.cpp).
  void softReset();
  void hardReset();
  void decMode(int p, bool on);
  void setAltScreen(bool on);

  // What follows the repaint snapshot's fixed bytes (emulator_restore.cpp).
  void appendState(std::string& out) const;
  void appendSavedCursor(std::string& out, const Saved& s, std::string_view save) const;

  // Margins, scrolling and cell edits (emulator_scroll.cpp).
  void breakWide(ScreenRow& l, int col, int ncols);
  void eraseCells(Grid& g, int r0, int r1, int c0, int c1, bool selective);
  void shiftCells(ScreenRow& l, int c0, int c1, int by);
  void scroll(int t, int b, int l, int r, int n);
  static void addMarks(ScreenRow& d, const CombiningMarks& m);
  void linefeed();
  void reverseIndex();
  void eraseDisplayOrLine(uint8_t f, int p, bool selective);
  void setTopBottomMargins(const VtSeq& q);
  void setLeftRightMargins(const VtSeq& q);

  // Cursor, saved cursor, tab stops and character sets (emulator_cursor.cpp).
  void resetTabs();
  // A printable ASCII byte as the character set in use shows it.
  char32_t charsetGlyph(unsigned char b) const;
  void moveTo(int row, int col, bool relative);
  void moveRows(int n, int col);
  void saveCursor();
  void restoreCursor();

  // Scrollback and resize (emulator_history.cpp).
  void notePushed(bool byResize);
  void notePulled();
  void clearSb();
  void pushSb(StoredLine&& l);
  void pushRowToSb(const ScreenRow& row, bool byResize = false);
  void resize(int newCols, int newRows);
  int resizeGrid(Grid& g, int cols, int rows, int cursorRow, bool isPrimary);

  // What the public face reads (emulator.cpp).
  void appendScreen(std::string& out, bool styled, std::string_view sep) const;
};

}  // namespace term
