// The live screen keeps its cells packed: every state a cell can carry must
// survive the packing, and a packed row must show as its cells do.
#include <gtest/gtest.h>

#include "emulator_corpus.hpp"
#include "term/emulator.hpp"
#include "term/screen_cell.hpp"

using namespace term;

namespace {

bool sameCell(const Cell& a, const Cell& b) {
  return a.ch == b.ch && a.fg == b.fg && a.bg == b.bg && a.attrs == b.attrs && a.width == b.width;
}

Cell cell(char32_t ch, uint32_t fg, uint32_t bg, uint16_t attrs, uint8_t width) {
  Cell c;
  c.ch = ch;
  c.fg = fg;
  c.bg = bg;
  c.attrs = attrs;
  c.width = width;
  return c;
}

TEST(ScreenCell, KeepsEveryStateOfACell) {
  static_assert(sizeof(ScreenCell) <= 12);
  const uint16_t allStyle = attr::kStyleMask;
  const uint16_t kProtected = ScreenCell::kProtectedAttr;
  for (const Cell& c : {
           Cell{},
           cell(U'a', color::kDefault, color::kDefault, 0, 1),
           cell(U'\U0010FFFF', color::rgb(255, 255, 255), color::rgb(0, 0, 1), allStyle, 1),
           cell(U'中', color::indexed(255), color::indexed(0), attr::kBold | attr::kCombining, 2),
           cell(Cell::kWideTail, color::rgb(1, 2, 3), color::indexed(17), attr::kInverse, 0),
           cell(U' ', color::kDefault, color::rgb(0x12, 0x34, 0x56), kProtected | attr::kUnderlineMask, 1),
           cell(U'e', color::indexed(8), color::kDefault, attr::kCombining | kProtected | attr::kDim, 1),
       }) {
    Cell back = ScreenCell::from(c).toCell();
    EXPECT_TRUE(sameCell(back, c)) << std::hex << uint32_t(c.ch) << " " << c.fg << " " << c.bg << " " << c.attrs;
    // Style comparisons agree with the exchange form's.
    ScreenCell s = ScreenCell::from(c);
    EXPECT_EQ(s.sameStyle(ScreenCell{}), c.sameStyle(Cell{}));
    EXPECT_EQ(s.isBlank(), c.isBlank());
    EXPECT_EQ(s.hasText(), c.hasText());
  }
}

TEST(ScreenCell, PackedRowsRenderAsTheirCells) {
  using namespace emutest;
  int checked = 0;
  for (const ScreenCase& c : everydayScreens({
           // Wide pairs whose halves differ in style, a tail alone, marks on
           // a wide character, an unwritten gap inside a row.
           {"split_pairs", 12, 6,
            "\x1b[31m中\x1b[1;2H\x1b[32mx\r\n\x1b[44m文\x1b[2;2H\x1b[0m\x1b[2;1Hy\r\n"
            "字\xcc\x81\xcc\x82z\x1b[5Ga\r\n\x1b[38;2;1;2;3m\x1b[48;5;200m测试\x1b[0m ok"},
       })) {
    Emulator e(c.cols, c.rows);
    ASSERT_TRUE(e.write(c.data));
    for (const Line& row : e.screenLines()) {
      ScreenRow packed = toScreenRow(row);
      // Rendering the packed row gives the bytes of the exchange row, and
      // both end their visible part at the same cell.
      std::string r, t;
      appendRenderedRow(r, packed);
      appendRowText(t, packed);
      EXPECT_EQ(r, renderLine(row)) << c.name;
      EXPECT_EQ(t, lineText(row)) << c.name;
      Line trimmed = row;
      trimmed.compact();
      EXPECT_EQ(packed.visibleEnd(), trimmed.cells.size()) << c.name << ": " << r;
      checked++;
    }
  }
  EXPECT_GT(checked, 50);
}

}  // namespace
