// The cursor: moves, the saved cursor, tab stops and the character sets.
#include "term/emulator_state.hpp"

#include <algorithm>
#include <cstring>

namespace term {

namespace {

// The DEC special graphics set (line drawing), for 0x60-0x7E.
constexpr char32_t kDecGraphics[31] = {U'\u25c6', U'\u2592', U'\u2409', U'\u240c', U'\u240d', U'\u240a', U'\u00b0',
                                       U'\u00b1', U'\u2424', U'\u240b', U'\u2518', U'\u2510', U'\u250c', U'\u2514',
                                       U'\u253c', U'\u23ba', U'\u23bb', U'\u2500', U'\u23bc', U'\u23bd', U'\u251c',
                                       U'\u2524', U'\u2534', U'\u252c', U'\u2502', U'\u2264', U'\u2265', U'\u03c0',
                                       U'\u2260', U'\u00a3', U'\u00b7'};

}  // namespace

char32_t Emulator::Impl::charsetGlyph(unsigned char b) const {
  return (charset[gl] == 1 && b >= 0x60 && b <= 0x7e) ? kDecGraphics[b - 0x60] : char32_t(b);
}

void Emulator::Impl::resetTabs() {
  tabs.assign(size_t(cols()), 0);
  for (int c = 8; c < cols(); c += 8) tabs[size_t(c)] = 1;
}

// Cursor to (row, col), clamped to the screen or, in origin mode, the
// scroll region; origin-relative rows and columns when `relative`.
void Emulator::Impl::moveTo(int row, int col, bool relative) {
  if (relative && originMode) {
    row += top;
    col += scrollLeft();
  }
  if (originMode) {
    row = std::clamp(row, top, bot - 1);
    col = std::clamp(col, scrollLeft(), scrollRight() - 1);
  } else {
    row = std::clamp(row, 0, rows() - 1);
    col = std::clamp(col, 0, cols() - 1);
  }
  cy = row;
  cx = col;
  wrapNext = false;
}

// Cursor up or down by n rows (negative: up), as CUU/CUD/CPL/CNL move it:
// a cursor at or below the scroll region's top stops there going up, one
// at or above its bottom stops there going down; from outside the region
// the cursor goes as far as the screen's edge.
void Emulator::Impl::moveRows(int n, int col) {
  int row = cy + n;
  if (n < 0) row = std::max(row, cy >= top ? top : 0);
  else row = std::min(row, cy < bot ? bot - 1 : rows() - 1);
  moveTo(row, col, false);
}

void Emulator::Impl::saveCursor() {
  Saved& s = saved();
  s.cx = cx;
  s.cy = cy;
  s.pen = pen;
  s.originMode = originMode;
  std::memcpy(s.charset, charset, sizeof charset);
  s.gl = gl;
}

// In origin mode the restored cursor stays inside the margins, as a
// cursor in origin mode always is.
void Emulator::Impl::restoreCursor() {
  const Saved& s = saved();
  pen = s.pen;
  originMode = s.originMode;
  std::memcpy(charset, s.charset, sizeof charset);
  gl = s.gl;
  moveTo(s.cy, s.cx, false);
}

}  // namespace term
