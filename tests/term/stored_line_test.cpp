// Scrollback lines are kept as text plus style runs: every row that leaves
// the screen must come back with the same cells, rendering and text.
#include <gtest/gtest.h>

#include "emulator_corpus.hpp"
#include "term/emulator.hpp"
#include "term/stored_line.hpp"

using namespace term;

namespace {

// What a cell looks like once stored: an unwritten cell reads as a blank.
std::vector<Cell> normalised(const Line& l, size_t n) {
  std::vector<Cell> out(l.cells.begin(), l.cells.begin() + ptrdiff_t(n));
  for (Cell& c : out) {
    if (c.ch == 0) c.ch = U' ';
    c.attrs &= attr::kStyleMask | attr::kCombining;
  }
  return out;
}

bool sameCells(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].ch != b[i].ch || a[i].width != b[i].width || a[i].attrs != b[i].attrs || !a[i].sameStyle(b[i]))
      return false;
  return true;
}

TEST(StoredLine, RowsOfRealOutputComeBackTheSame) {
  using namespace emutest;
  int checked = 0;
  for (const ScreenCase& c : everydayScreens({
           {"styled_blanks", 30, 4, "\x1b[44m   \x1b[0m x \x1b[7m  \x1b[0m\r\n\x1b[41m\x1b[K\x1b[0mred row"},
           {"cut_wide", 10, 3, "abcdefghi中\r\n中文\x1b[1;2Hx"},  // a wide head cut from its tail
       })) {
    Emulator e(c.cols, c.rows);
    ASSERT_TRUE(e.write(c.data));
    for (const Line& row : e.screenLines()) {
      size_t n = row.cells.size();
      while (n > 0 && row.cells[n - 1].isBlank() && !(row.cells[n - 1].attrs & attr::kCombining)) n--;
      StoredLine s(row, n);
      Line trimmed = row;
      trimmed.cells.resize(n);
      std::string want = renderLine(trimmed), got;
      s.appendRendered(got);
      EXPECT_EQ(got, want) << c.name;
      std::string text;
      s.appendText(text);
      EXPECT_EQ(text, lineText(trimmed)) << c.name;
      Line back = s.toLine();
      EXPECT_TRUE(sameCells(normalised(back, back.cells.size()), normalised(row, n))) << c.name << ": " << want;
      EXPECT_EQ(renderLine(back), want) << c.name;
      EXPECT_EQ(back.combining.size(), trimmed.combining.size()) << c.name;
      checked++;
    }
  }
  EXPECT_GT(checked, 60);
}

TEST(StoredLine, KeepsAFewBytesPerCharacter) {
  Emulator e(120, 30);
  ASSERT_TRUE(e.write(emutest::compilerLog(100)));
  Line row = e.scrollbackLine(10);
  StoredLine s(row, row.cells.size());
  // A coloured log row: its text plus a handful of style runs.
  EXPECT_LT(s.byteSize(), row.cells.size() * 2 + 120) << row.cells.size();
  EXPECT_EQ(StoredLine().toLine().cells.size(), 0u);
}

Cell cell(char32_t ch, uint32_t fg, uint16_t attrs, uint8_t width) {
  Cell c;
  c.ch = ch;
  c.fg = fg;
  c.attrs = attrs;
  c.width = width;
  return c;
}

TEST(StoredLine, HandMadeRowsKeepTheStoringRules) {
  // Rows the emulator does not make but a stored line must take as they are:
  // halves of a wide pair in two styles, a tail alone, a head without its
  // tail, a narrow cell holding a wide character, marks on an unwritten
  // cell, more cells than one style run counts. The text alone says how wide
  // a character is, so what the width table does not back is kept as a blank.
  Cell red = cell(U'中', color::indexed(1), 0, 2);
  Cell redTail = cell(Cell::kWideTail, color::indexed(1), 0, 0);
  Cell blueTail = cell(Cell::kWideTail, color::indexed(4), 0, 0);
  Cell narrowWide = cell(U'文', color::kDefault, 0, 1);
  Cell a = cell(U'a', color::rgb(9, 9, 9), attr::kItalic, 1);
  Cell marked = cell(0, color::kDefault, attr::kCombining, 1);
  struct Case {
    Line row;
    std::string text;
  };
  std::vector<Case> cases(4);
  cases[0].row.cells = {red, blueTail, a, red, redTail, a};
  cases[0].text = "中a中a";
  cases[1].row.cells = {redTail, a, red, a, narrowWide, red};
  cases[1].text = " a a";
  cases[2].row.cells = {marked, red, redTail, a};
  cases[2].row.combining = {CombiningMarks{0, U"\u0301"}, CombiningMarks{1, U"\u0302\u0303"}};
  cases[2].row.cells[1].attrs |= attr::kCombining;
  cases[2].text =
      " \xcc\x81中\xcc\x82\xcc\x83"
      "a";
  cases[3].row.cells.assign(70000, a);
  cases[3].row.cells[69999] = red;
  cases[3].text = std::string(69999, 'a');
  for (const Case& c : cases) {
    StoredLine s(c.row, c.row.cells.size());
    std::string text;
    s.appendText(text);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(s.toLine().cells.size(), c.row.cells.size());
  }
}

// Fed a byte at a time, every row that scrolls off must enter the
// scrollback as the screen showed it the moment before: rows written in
// order are kept from what was written, rows edited out of order from their
// cells, and both must agree with the screen.
TEST(StoredLine, RowsScrollingOffKeepWhatTheScreenShowed) {
  using namespace emutest;
  int checked = 0;
  for (const ScreenCase& c : std::vector<ScreenCase>{
           {"log", 60, 5, compilerLog(30)},
           {"wide_and_marks", 41, 4, wideText(12)},
           {"edited_rows", 40, 5, editedRows()},
           {"long_lines", 33, 3, longLines(8, 100)},
           {"styled_blanks", 30, 3,
            "\x1b[44m   \x1b[0m x \x1b[7m  \x1b[0m\r\n\x1b[41m\x1b[K\x1b[0mred row\r\n   \r\n\x1b[4m \x1b[0m\r\n"
            "\x1b[42m\r\n\x1b[0m\r\n\r\n\r\n"},
       }) {
    Emulator e(c.cols, c.rows);
    for (char b : c.data) {
      Line top = e.screenLines()[0];
      size_t before = e.scrollbackLen();
      ASSERT_TRUE(e.write(std::string_view(&b, 1)));
      if (e.scrollbackLen() == before) continue;
      ASSERT_EQ(e.scrollbackLen(), before + 1) << c.name;
      size_t n = top.cells.size();
      while (n > 0 && top.cells[n - 1].isBlank() && !(top.cells[n - 1].attrs & attr::kCombining)) n--;
      Line stored = e.scrollbackLine(before);
      EXPECT_TRUE(sameCells(normalised(stored, stored.cells.size()), normalised(top, n)))
          << c.name << ": " << renderLine(top) << " stored as " << renderLine(stored);
      Line trimmed = top;
      trimmed.cells.resize(n);
      EXPECT_EQ(e.renderScrollbackLine(before), renderLine(trimmed)) << c.name;
      checked++;
    }
  }
  EXPECT_GT(checked, 150);
}

}  // namespace
