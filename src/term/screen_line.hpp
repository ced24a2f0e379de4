#pragma once
// One row of terminal cells as the emulator hands it out (screen rows,
// scrollback lines) and takes it back. The emulator keeps its own screens in
// a packed form (screen_cell.hpp) and its scrollback as text plus style runs
// (stored_line.hpp); this is the plain exchange form. Combining marks, which
// are rare, live in a side list of the line instead of widening every cell.
#include <cstdint>
#include <string>
#include <vector>

namespace term {

// Packed colour: 0 is the terminal's default; otherwise the top byte says
// which form the low bytes hold.
namespace color {
inline constexpr uint32_t kDefault = 0;
inline constexpr uint32_t kIndexedTag = 0x01000000u;  // low byte: palette index 0-255
inline constexpr uint32_t kRgbTag = 0x02000000u;      // low 24 bits: 0xRRGGBB
inline constexpr uint32_t indexed(uint8_t i) { return kIndexedTag | i; }
inline constexpr uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) {
  return kRgbTag | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}
}  // namespace color

// Cell attribute bits.
namespace attr {
inline constexpr uint16_t kBold = 1u << 0;
inline constexpr uint16_t kDim = 1u << 1;
inline constexpr uint16_t kItalic = 1u << 2;
inline constexpr uint16_t kUnderlineShift = 3;  // two bits: 0 off, 1 single, 2 double, 3 curly
inline constexpr uint16_t kUnderlineMask = 3u << kUnderlineShift;
inline constexpr uint16_t kBlink = 1u << 5;
inline constexpr uint16_t kInverse = 1u << 6;
inline constexpr uint16_t kStrike = 1u << 7;
inline constexpr uint16_t kCombining = 1u << 15;  // the line's side list has marks for this cell
inline constexpr uint16_t kStyleMask = 0x00FF;    // bits that change how text looks
}  // namespace attr

struct Cell {
  // 0: never written (shows as a blank); kWideTail: right half of a wide
  // character that starts in the cell before.
  static constexpr char32_t kWideTail = 0xFFFFFFFFu;
  char32_t ch = 0;
  uint32_t fg = color::kDefault;
  uint32_t bg = color::kDefault;
  uint16_t attrs = 0;
  uint8_t width = 1;
  uint8_t pad_ = 0;

  bool sameStyle(const Cell& o) const {
    return fg == o.fg && bg == o.bg && (attrs & attr::kStyleMask) == (o.attrs & attr::kStyleMask);
  }
  // Shows nothing: no character and nothing drawn behind it.
  bool isBlank() const {
    return (ch == 0 || ch == U' ') && bg == color::kDefault &&
           (attrs & (attr::kInverse | attr::kUnderlineMask | attr::kStrike)) == 0;
  }
  bool hasText() const { return ch != 0 && ch != U' ' && ch != kWideTail; }
};

// Combining marks that follow the base character of one cell.
struct CombiningMarks {
  uint16_t col = 0;
  std::u32string marks;
};

struct Line {
  std::vector<Cell> cells;
  std::vector<CombiningMarks> combining;  // sorted by col; empty for nearly every line

  // Whether any cell holds a visible character (colours alone do not count).
  bool hasText() const;
  // Drops trailing cells that show nothing and frees spare capacity; what a
  // line looks like in the scrollback.
  void compact();
  const std::u32string* marksAt(int col) const;
};

// Styled rendering of one line: SGR sequences for colours and attributes
// (16, 256 and RGB colours; bold, dim, italic, underline, blink, inverse,
// strike), wide characters once, trailing blanks removed. Starts from default
// attributes; does not reset them at the end (callers append ESC "[0m" CR LF).
std::string renderLine(const Line& line);
void appendRenderedLine(std::string& out, const Line& line);
// ESC "[0;...m" setting the style of `c` from scratch.
void appendCellStyle(std::string& out, const Cell& c);
// Plain text of one line, trailing blanks removed.
std::string lineText(const Line& line);
void appendLineText(std::string& out, const Line& line);

}  // namespace term
