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

void Emulator::Impl::saveCursor() {
  saved.cx = cx;
  saved.cy = cy;
  saved.pen = pen;
  saved.originMode = originMode;
  std::memcpy(saved.charset, charset, sizeof charset);
  saved.gl = gl;
}

void Emulator::Impl::restoreCursor() {
  pen = saved.pen;
  originMode = saved.originMode;
  std::memcpy(charset, saved.charset, sizeof charset);
  gl = saved.gl;
  cx = std::clamp(saved.cx, 0, cols() - 1);
  cy = std::clamp(saved.cy, 0, rows() - 1);
  wrapNext = false;
}

}  // namespace term
