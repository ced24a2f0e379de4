// Feeding a session's repaint snapshot into a fresh emulator of the same size
// must rebuild the same history, screen and cursor: reconnecting clients and
// revived sessions rely on it.
#include <gtest/gtest.h>

#include "emulator_corpus.hpp"
#include "term/emulator.hpp"
#include "term/repaint_snapshot.hpp"

using namespace term;

namespace {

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
    EXPECT_EQ(fresh.scrollbackText(),
              "carried line 1\ncarried line 2\n\xe2\x94\x80\xe2\x94\x80 session restarted \xe2\x94\x80\xe2\x94\x80\n" +
                  orig.scrollbackText());
  }
  EXPECT_EQ(fresh.altScreen(), orig.altScreen());  // the modes follow the fixed bytes

  // A second generation from the fresh emulator gives the same bytes.
  if (c.carry.empty()) { EXPECT_EQ(buildRepaintSnapshot(fresh, ""), snap); }
}

std::vector<Case> cases() {
  using namespace emutest;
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

INSTANTIATE_TEST_SUITE_P(Outputs, RoundTrip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A client attaching late must end up in the modes the session's terminal
// is in; the snapshot's fixed bytes stay as they are, the mode sequences
// follow them.
TEST(RepaintSnapshot, ModesInForceFollowTheFixedBytes) {
  struct ModeCase {
    const char* name;
    std::string set;     // what the program wrote
    std::string suffix;  // what follows the fixed bytes
  };
  const std::string screen = "$ prompt\r\nsome output\r\n";
  for (const ModeCase& c : std::vector<ModeCase>{
           {"cursor_hidden", "\x1b[?25l", "\x1b[?25l"},
           {"bracketed_paste", "\x1b[?2004h", "\x1b[?2004h"},
           {"application_cursor_keys", "\x1b[?1h", "\x1b[?1h"},
           {"keypad_application", "\x1b=", "\x1b="},
           {"keypad_back_to_numeric", "\x1b=\x1b>", ""},
           {"focus_reporting", "\x1b[?1004h", "\x1b[?1004h"},
           {"mouse_x10", "\x1b[?9h", "\x1b[?9h"},
           {"mouse_clicks_sgr", "\x1b[?1000h\x1b[?1006h", "\x1b[?1000h\x1b[?1006h"},
           {"mouse_drag_utf8", "\x1b[?1002;1005h", "\x1b[?1002h\x1b[?1005h"},
           {"mouse_any_urxvt", "\x1b[?1000h\x1b[?1003h\x1b[?1015h", "\x1b[?1003h\x1b[?1015h"},
           {"mouse_off_again", "\x1b[?1002h\x1b[?1006h\x1b[?1002l\x1b[?1006l", ""},
           {"several", "\x1b[?2004h\x1b[?25l\x1b[?1h", "\x1b[?25l\x1b[?1h\x1b[?2004h"},
           {"all_reset", "\x1b[?2004h\x1b[?1h\x1b=\x1b[?2004l\x1b[!p", ""},
       }) {
    Emulator orig(40, 6);
    ASSERT_TRUE(orig.write(screen + c.set));
    Emulator plain(40, 6);
    ASSERT_TRUE(plain.write(screen));
    std::string fixed = buildRepaintSnapshot(plain, "");
    std::string snap = buildRepaintSnapshot(orig, "");
    ASSERT_TRUE(snap.starts_with(fixed)) << c.name;
    EXPECT_EQ(snap.substr(fixed.size()), c.suffix) << c.name;
    Emulator fresh(40, 6);
    ASSERT_TRUE(fresh.write(snap));
    EXPECT_EQ(fresh.modes(), orig.modes()) << c.name;
    EXPECT_EQ(fresh.screenText(), orig.screenText()) << c.name;
  }
}

// A snapshot taken while the cursor waits past a full last column: what
// follows must wrap in the client as it does in the session.
TEST(RepaintSnapshot, PendingWrapAtTheLastColumnSurvives) {
  for (std::string row : {std::string(10, 'x'), std::string("abcdefgh中"), std::string("\x1b[31m123456789Z")}) {
    Emulator orig(10, 4);
    ASSERT_TRUE(orig.write("$ \r\n" + row));
    Emulator fresh(10, 4);
    ASSERT_TRUE(fresh.write(buildRepaintSnapshot(orig, "")));
    ASSERT_TRUE(orig.write("next"));
    ASSERT_TRUE(fresh.write("next"));
    EXPECT_EQ(fresh.screenText(), orig.screenText()) << row;
    EXPECT_EQ(fresh.renderScreen(), orig.renderScreen()) << row;
  }
}

// State that changes where and how later output lands, set by a program
// before the client attached: fed the snapshot, a fresh terminal must take
// the same following bytes to the same screen, styles and cursor.
TEST(RepaintSnapshot, LaterOutputLandsAsInTheSession) {
  struct StateCase {
    const char* name;
    std::string before;  // what the program wrote before the attach
    std::string after;   // what it writes after
  };
  const std::string screen = "$ prompt\r\nsome output\r\n";
  for (const StateCase& c : std::vector<StateCase>{
           // A status line held below a scroll region stays put.
           {"scroll_region", "\x1b[6;1Hstatus\x1b[1;5r\x1b[5;1H", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n"},
           {"origin_mode", "\x1b[2;4r\x1b[?6h\x1b[2;3Hx", "\x1b[1;1HO\x1b[9;9HP"},
           {"origin_mode_wrap_pending", "\x1b[2;4r\x1b[?6h\x1b[3;1H0123456789012345678", "wrapped"},
           {"left_right_margins", "\x1b[?69h\x1b[3;8s\x1b[1;1H", "\x1b[2;3H\x1b[2@ins\x1b[4;1HIL\x1b[L"},
           {"autowrap_off", "\x1b[?7l", "\x1b[1;15Hthis line does not wrap"},
           {"insert_mode", "\x1b[1;3H\x1b[4h", "INS"},
           {"newline_mode", "\x1b[20h\x1b[1;5H", "a\nb\vc"},
           {"dec_graphics_in_g0", "\x1b(0", "lqqk"},
           {"dec_graphics_shifted_in_g1", "\x1b)0\x0e", "lqk\x0fq\x0eq"},
           {"dec_graphics_in_g1_not_shifted", "\x1b)0", "lqk\x0eq"},
           {"pen", "\x1b[1;38;5;202m", "styled"},
           {"protected_pen", "\x1b[1\"q", "keep\x1b[0\"qgone\x1b[3;1H\x1b[?2K"},
           {"tab_stops_cleared_and_set", "\x1b[3g\x1b[1;5H\x1bH\x1b[1;13H\x1bH\x1b[3;1H", "\ta\tb\tc"},
           {"tab_stop_cleared", "\x1b[1;9H\x1b[0g\x1b[3;1H", "\ta\tb"},
           {"saved_cursor",
            "\x1b[4;7H\x1b[4m\x1b(0\x1b"
            "7\x1b[m\x1b(B\x1b[1;1H",
            "\x1b"
            "8qx"},
           {"saved_cursor_in_origin_mode",
            "\x1b[2;5r\x1b[?6h\x1b[2;2H\x1b"
            "7\x1b[?6l\x1b[r\x1b[6;1H",
            "\x1b[3;5r\x1b"
            "8A\x1b[1;1HB"},
           {"alternate_screen_saved_cursors",
            "\x1b[3;3H\x1b[1m\x1b[?1049h\x1b[m\x1b[4;4H\x1b"
            "7\x1b[1;1H",
            "\x1b"
            "8A\x1b[?1049lB\x1b"
            "8C"},
           {"alternate_screen_slot_while_on_main",
            "\x1b[?1049h\x1b[4;6H\x1b"
            "7\x1b[?1049l",
            "\x1b[?1049h\x1b[H\x1b"
            "8A"},
           {"everything_at_once", "\x1b[2;5r\x1b[3g\x1b[1;4H\x1bH\x1b)0\x0e\x1b[4h\x1b[?7l\x1b[7m\x1b[?6h\x1b[2;2H",
            "\ta\x1b[Lq\x1b[20;1Hlong text that would wrap\r\n\n\n\n\n"},
       }) {
    Emulator orig(20, 6);
    ASSERT_TRUE(orig.write(screen + c.before));
    Emulator fresh(20, 6);
    ASSERT_TRUE(fresh.write(buildRepaintSnapshot(orig, "")));
    EXPECT_EQ(fresh.cursor().row, orig.cursor().row) << c.name;
    EXPECT_EQ(fresh.cursor().col, orig.cursor().col) << c.name;
    ASSERT_TRUE(orig.write(c.after));
    ASSERT_TRUE(fresh.write(c.after));
    EXPECT_EQ(fresh.screenText(), orig.screenText()) << c.name;
    EXPECT_EQ(fresh.renderScreen(), orig.renderScreen()) << c.name;
    EXPECT_EQ(fresh.cursor().row, orig.cursor().row) << c.name;
    EXPECT_EQ(fresh.cursor().col, orig.cursor().col) << c.name;
    EXPECT_EQ(fresh.altScreen(), orig.altScreen()) << c.name;
    // A snapshot of the client says the same again.
    EXPECT_EQ(buildRepaintSnapshot(fresh, ""), buildRepaintSnapshot(orig, "")) << c.name;
  }
}

TEST(RepaintSnapshot, AlternateScreenIsEnteredWithTheMainScreenBehindIt) {
  Emulator orig(30, 5);
  ASSERT_TRUE(orig.write("main one\r\nmain two\r\n$ vim"));
  ASSERT_TRUE(orig.write("\x1b[?1049h\x1b[H\x1b[2Jeditor top\x1b[4;3Hstatus\x1b[?1000h\x1b[?1006h\x1b[2;5H"));
  std::string snap = buildRepaintSnapshot(orig, "");
  Emulator fresh(30, 5);
  ASSERT_TRUE(fresh.write(snap));
  EXPECT_TRUE(fresh.altScreen());
  EXPECT_EQ(fresh.screenText(), orig.screenText());
  EXPECT_EQ(fresh.cursor().row, 1);
  EXPECT_EQ(fresh.cursor().col, 4);
  EXPECT_EQ(fresh.modes(), orig.modes());
  // The fixed part is unchanged: it shows the current (alternate) screen.
  EXPECT_NE(snap.find("editor top"), std::string::npos);
  // Leaving the alternate screen shows the main screen in both.
  ASSERT_TRUE(orig.write("\x1b[?1049l"));
  ASSERT_TRUE(fresh.write("\x1b[?1049l"));
  EXPECT_EQ(fresh.altScreen(), orig.altScreen());  // the modes follow the fixed bytes
  EXPECT_EQ(fresh.screenText(), orig.screenText());
  EXPECT_EQ(fresh.screenText().substr(0, 17), "main one\nmain two");
}

TEST(RepaintSnapshot, FreshEmulatorIsPrefixBlankRowsAndHome) {
  Emulator e(0, 0);
  std::string want(kRepaintPrefix);
  for (int r = 0; r < Emulator::kDefaultRows - 1; r++) want += "\x1b[0m\r\n";
  want += "\x1b[0m\x1b[1;1H";
  EXPECT_EQ(buildRepaintSnapshot(e, ""), want);
  EXPECT_EQ(kRepaintPrefix.size(), 27u);
}

TEST(RepaintSnapshot, LayoutOfCarryScrollbackScreenAndCursor) {
  Emulator e(10, 2);
  ASSERT_TRUE(e.write("one\r\n\x1b[31mtwo\x1b[0m   \r\nthree"));
  std::string got = buildRepaintSnapshot(e, "CARRY\r\n");
  std::string want = std::string(kRepaintPrefix) + "CARRY\r\n" + "one\x1b[0m\r\n" + "\x1b[0;31mtwo\x1b[0m\r\n" +
                     "three\x1b[0m\x1b[2;6H";
  EXPECT_EQ(got, want);
}

}  // namespace
