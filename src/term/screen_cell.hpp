#pragma once
// The cells of the live screen, packed: a session keeps two screens per
// terminal, so each cell holds exactly its state and no more. Code point
// (21 bits), the eight style attributes, the combining-marks flag and the
// width share one word; each colour keeps its packed form (26 bits) in a word
// of its own, the protected flag (DECSCA) riding in the foreground's spare
// bits. Twelve bytes against the sixteen of the exchange form (Cell), with
// nothing interned: 24-bit colours stay inline, so writing a cell is three
// stores and no table look-up.
//
// Only the emulator holds these; everything it hands out is Line/Cell.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "term/row_text.hpp"
#include "term/screen_line.hpp"

namespace term {

struct ScreenCell {
  static constexpr uint32_t kCpMask = 0x1FFFFFu;
  static constexpr uint32_t kTailCp = 0x1FFFFFu;  // right half of a wide character
  static constexpr int kStyleShift = 21;
  static constexpr uint32_t kStyleBits = uint32_t(attr::kStyleMask) << kStyleShift;
  static constexpr uint32_t kCombiningBit = 1u << 29;
  static constexpr int kWidthShift = 30;
  static constexpr uint32_t kColorMask = 0x03FFFFFFu;
  static constexpr uint32_t kProtectedBit = 1u << 31;  // in fgw
  static constexpr uint16_t kProtectedAttr = 1u << 8;  // the same flag in Cell::attrs

  uint32_t w0 = 1u << kWidthShift;  // never written, narrow, default style
  uint32_t fgw = 0;
  uint32_t bg = 0;

  uint32_t cp() const { return w0 & kCpMask; }
  bool isTail() const { return cp() == kTailCp; }
  int width() const { return int(w0 >> kWidthShift); }
  bool combining() const { return (w0 & kCombiningBit) != 0; }
  bool isProtected() const { return (fgw & kProtectedBit) != 0; }
  uint32_t fg() const { return fgw & kColorMask; }
  uint16_t style() const { return uint16_t((w0 >> kStyleShift) & attr::kStyleMask); }
  // Narrow, without marks: the cell a plain character overwrites as is.
  bool plainNarrow() const { return (w0 >> 29) == 2u; }
  // The head of a wide character, without marks.
  bool plainWide() const { return (w0 >> 29) == 4u; }

  void setCp(uint32_t c) { w0 = (w0 & ~kCpMask) | (c & kCpMask); }
  void setWidth(int w) { w0 = (w0 & ~(3u << kWidthShift)) | (uint32_t(w) << kWidthShift); }
  void setCombining(bool on) { w0 = on ? (w0 | kCombiningBit) : (w0 & ~kCombiningBit); }
  void setFg(uint32_t c) { fgw = (fgw & kProtectedBit) | (c & kColorMask); }
  void setProtected(bool on) { fgw = on ? (fgw | kProtectedBit) : (fgw & ~kProtectedBit); }
  void setStyle(uint16_t a) { w0 = (w0 & ~kStyleBits) | (uint32_t(a & attr::kStyleMask) << kStyleShift); }

  // Both colour words as one (foreground first), and a cell set from its
  // first word and those: two stores, the fewest a cell takes.
  uint64_t colours() const { return uint64_t(fgw) | (uint64_t(bg) << 32); }
  void set(uint32_t word0, uint64_t both) {
    static_assert(std::endian::native == std::endian::little);
    w0 = word0;
    std::memcpy(reinterpret_cast<char*>(this) + offsetof(ScreenCell, fgw), &both, sizeof both);
  }

  bool operator==(const ScreenCell&) const = default;
  bool sameStyle(const ScreenCell& o) const {
    return ((w0 ^ o.w0) & kStyleBits) == 0 && ((fgw ^ o.fgw) & kColorMask) == 0 && bg == o.bg;
  }
  bool isBlank() const {
    uint32_t c = cp();
    constexpr uint32_t drawn = uint32_t(attr::kInverse | attr::kUnderlineMask | attr::kStrike) << kStyleShift;
    return (c == 0 || c == U' ') && bg == color::kDefault && (w0 & drawn) == 0;
  }
  // Blank and free of marks: what a row's trailing cells are.
  bool isTrailingBlank() const { return isBlank() && !combining(); }
  bool hasText() const {
    uint32_t c = cp();
    return c != 0 && c != U' ' && c != kTailCp;
  }

  // The exchange form and back; nothing is lost either way.
  Cell toCell() const {
    Cell c;
    uint32_t x = cp();
    c.ch = x == kTailCp ? Cell::kWideTail : char32_t(x);
    c.fg = fg();
    c.bg = bg;
    c.attrs = uint16_t(style() | (combining() ? attr::kCombining : 0) | (isProtected() ? kProtectedAttr : 0));
    c.width = uint8_t(width());
    return c;
  }
  static ScreenCell from(const Cell& c) {
    ScreenCell s;
    uint32_t x = c.ch == Cell::kWideTail ? kTailCp : uint32_t(c.ch);
    s.w0 = (x & kCpMask) | (uint32_t(c.attrs & attr::kStyleMask) << kStyleShift) |
           ((c.attrs & attr::kCombining) ? kCombiningBit : 0) | (uint32_t(c.width & 3) << kWidthShift);
    s.fgw = (c.fg & kColorMask) | ((c.attrs & kProtectedAttr) ? kProtectedBit : 0);
    s.bg = c.bg;
    return s;
  }
};
static_assert(sizeof(ScreenCell) == 12);

// One row of the live screen and its combining marks.
struct ScreenRow {
  std::vector<ScreenCell> cells;
  std::vector<CombiningMarks> combining;  // sorted by col; empty for nearly every row
  // Every cell from here on is as never written (ScreenCell{}, no marks):
  // the emulator moves it on each write, so finding the visible end of a
  // row looks only at the cells written. Unknown rows count as written.
  uint32_t written = UINT32_MAX;
  // The row as written left to right, while it is (the main screen only).
  RowText text;

  bool hasText() const;
  const std::u32string* marksAt(int col) const;
  // Index one past the last cell that shows something.
  size_t visibleEnd() const;
  // Whether the record of what was written covers every cell that shows.
  bool textCoversRow() const { return text.valid() && written <= text.cells(); }
};

Line toLine(const ScreenRow& row);
ScreenRow toScreenRow(const Line& line);
// The same bytes as appendRenderedLine / appendLineText give for toLine(row).
void appendRenderedRow(std::string& out, const ScreenRow& row);
void appendRowText(std::string& out, const ScreenRow& row);

}  // namespace term
