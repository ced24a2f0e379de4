// Feeding a session's repaint snapshot into a fresh emulator of the same size
// must rebuild the same history, screen and cursor: reconnecting clients and
// revived sessions rely on it.
#include <gtest/gtest.h>

#include "emulator_corpus.hpp"
#include "session/emulator.hpp"
#include "session/repaint_snapshot.hpp"

using namespace session;

namespace {

// Plain text, history length and cursor are compared first, then the rendered forms, since text
// alone would miss a lost colour or attribute. The EXPECT checks don't stop at a mismatch, so one
// run shows each part that differs.
void expectSameTerminal(const Emulator& a, const Emulator& b) {
  EXPECT_EQ(a.screenText(), b.screenText());
  EXPECT_EQ(a.scrollbackText(), b.scrollbackText());
  EXPECT_EQ(a.scrollbackLen(), b.scrollbackLen());
  EXPECT_EQ(a.cursor().row, b.cursor().row);
  EXPECT_EQ(a.cursor().col, b.cursor().col);
  // Styles survive too.
  EXPECT_EQ(a.renderScreen(), b.renderScreen());
  std::string sa, sb;
  a.appendRenderedScrollback(sa);
  b.appendRenderedScrollback(sb);
  EXPECT_EQ(sa, sb);
}

// An empty `carry` selects the full comparison and the second-generation check; a non-empty one
// selects the narrower check that allows for extra history.
struct Case {
  const char* name;
  int cols, rows;
  std::string output;
  std::string carry;
};

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, SnapshotRebuildsScreenScrollbackAndCursor) {
  const Case& c = GetParam();
  Emulator orig(c.cols, c.rows);
  // Feed in odd-sized chunks so sequences and characters split across writes.
  for (size_t i = 0; i < c.output.size(); i += 777) ASSERT_TRUE(orig.write(std::string_view(c.output).substr(i, 777)));

  std::string snap = buildRepaintSnapshot(orig, c.carry);
  Emulator fresh(c.cols, c.rows);
  ASSERT_TRUE(fresh.write(snap));
  if (c.carry.empty()) {
    expectSameTerminal(orig, fresh);
  } else {
    // The carry-over text comes first in the history.
    EXPECT_EQ(orig.screenText(), fresh.screenText());
    EXPECT_EQ(orig.cursor().row, fresh.cursor().row);
    // This is plain text, so the escape codes in `carry` are absent here. Its final line break
    // keeps the carried text from joining the first line of the original history.
    EXPECT_EQ(fresh.scrollbackText(),
              "carried line 1\ncarried line 2\n\xe2\x94\x80\xe2\x94\x80 session restarted \xe2\x94\x80\xe2\x94\x80\n" +
                  orig.scrollbackText());
  }
  // Holds for each case, even when the output left the original on its alternate screen;
  // `expectSameTerminal` does not compare that mode.
  EXPECT_FALSE(fresh.altScreen());

  // A second generation from the fresh emulator gives the same bytes.
  if (c.carry.empty()) {
    EXPECT_EQ(buildRepaintSnapshot(fresh, ""), snap);
  }
}

std::vector<Case> cases() {
  using namespace emutest;
  // `cursor_mid_screen` ends with `\x1b[8;3H`, so the cursor must come back at row 8, column 3,
  // not after the last printed text.
  return {
      {"compiler_log", 80, 24, compilerLog(300), ""},
      {"wide_characters", 40, 12, wideText(60), ""},
      {"long_wrapping_lines", 80, 24, longLines(50, 250), ""},
      {"exact_width_lines", 20, 5, longLines(12, 20), ""},
      {"full_screen_program_left", 80, 24, compilerLog(40) + fullScreen(80, 24, 3, true) + "$ ", ""},
      {"full_screen_program_showing", 80, 24, compilerLog(40) + fullScreen(80, 24, 3, false), ""},
      {"cursor_mid_screen", 60, 20,
       compilerLog(5) + "\x1b[5;17Hplaced \x1b[1;4;3mstyled\x1b[0m \x1b[48;5;236mbg\x1b[0m\x1b[8;3H", ""},
      {"scrollback_over_capacity", 30, 10, longLines(5200, 10), ""},
      {"erase_display_history", 40, 10, compilerLog(20) + "\x1b[2J\x1b[Hafter clear\r\n", ""},
      {"with_carry", 40, 10, compilerLog(30),
       "carried line 1\x1b[0m\r\ncarried line 2\x1b[0m\r\n\x1b[2m\xe2\x94\x80\xe2\x94\x80 session restarted "
       "\xe2\x94\x80\xe2\x94\x80\x1b[0m\x1b[0m\r\n"},
  };
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Outputs, RoundTrip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A size of 0 by 0 falls back to the default size. The last row has no line break, because one
// there would scroll the screen and add a line to the history.
TEST(RepaintSnapshot, FreshEmulatorIsPrefixBlankRowsAndHome) {
  Emulator e(0, 0);
  std::string want(kRepaintPrefix);
  for (int r = 0; r < Emulator::kDefaultRows - 1; r++) want += "\x1b[0m\r\n";
  want += "\x1b[0m\x1b[1;1H";
  EXPECT_EQ(buildRepaintSnapshot(e, ""), want);
  EXPECT_EQ(kRepaintPrefix.size(), 27u);
}

// With two rows, the third line pushes "one" into the history, which follows the carry. The
// unstyled blanks after "two" are dropped, and the five letters of "three" leave the cursor at row
// 2, column 6, counted from 1.
TEST(RepaintSnapshot, LayoutOfCarryScrollbackScreenAndCursor) {
  Emulator e(10, 2);
  ASSERT_TRUE(e.write("one\r\n\x1b[31mtwo\x1b[0m   \r\nthree"));
  std::string got = buildRepaintSnapshot(e, "CARRY\r\n");
  std::string want = std::string(kRepaintPrefix) + "CARRY\r\n" + "one\x1b[0m\r\n" + "\x1b[0;31mtwo\x1b[0m\r\n" +
                     "three\x1b[0m\x1b[2;6H";
  EXPECT_EQ(got, want);
}

}  // namespace
