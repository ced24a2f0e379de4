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
  struct Case {
    const char* name;
    int cols, rows;
    std::string data;
  };
  int checked = 0;
  for (const Case& c : std::vector<Case>{
           {"log", 80, 24, compilerLog(40)},
           {"wide_and_marks", 41, 12, wideText(20)},
           {"full_screen", 80, 24, fullScreen(80, 24, 2, false)},
           {"styled_blanks", 30, 4, "\x1b[44m   \x1b[0m x \x1b[7m  \x1b[0m\r\n\x1b[41m\x1b[K\x1b[0mred row"},
           {"cut_wide", 10, 3, "abcdefghi中\r\n中文\x1b[1;2Hx"},  // a wide head cut from its tail
       }) {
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

}  // namespace
