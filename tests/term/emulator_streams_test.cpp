// Minimal streams on which a terminal's rules are easy to get wrong, each
// with the screen and cursor xterm leaves: inserts at a wide character,
// scroll regions that are no region, tabs at the right margin, line edits
// outside the region, one saved cursor per screen, vertical moves that stop
// at the region's margins.
#include <gtest/gtest.h>

#include "term/emulator.hpp"

using namespace term;

namespace {

struct Stream {
  const char* name;
  int cols, rows;
  std::string bytes;
  std::string screen;  // plain text, rows joined by LF
  int row, col;        // the cursor, from 0
};

class MinimalStream : public ::testing::TestWithParam<Stream> {};

TEST_P(MinimalStream, LeavesTheScreenAndCursorXtermDoes) {
  const Stream& s = GetParam();
  // Whole and byte by byte: where the output is cut must not matter.
  for (size_t step : {s.bytes.size(), size_t(1)}) {
    Emulator e(s.cols, s.rows);
    for (size_t i = 0; i < s.bytes.size(); i += step) ASSERT_TRUE(e.write(s.bytes.substr(i, step)));
    EXPECT_EQ(e.screenText(), s.screen) << "in pieces of " << step;
    EXPECT_EQ(e.cursor().row, s.row) << "in pieces of " << step;
    EXPECT_EQ(e.cursor().col, s.col) << "in pieces of " << step;
  }
}

// "ト" is two cells wide; a narrow one would show a blank after it.
const std::string kTo = "\xe3\x83\x88";

INSTANTIATE_TEST_SUITE_P(
    Xterm, MinimalStream,
    ::testing::Values(
        // An insert at the first half of a wide character moves it whole.
        Stream{"ich_at_wide_head", 10, 3, kTo + "x\x1b[H\x1b[@", " " + kTo + "x\n\n", 0, 0},
        Stream{"ich_two_at_wide_head", 10, 3, kTo + "x\x1b[H\x1b[2@", "  " + kTo + "x\n\n", 0, 0},
        Stream{"insert_mode_at_wide_head", 10, 3, kTo + "x\x1b[H\x1b[4hy", "y" + kTo + "x\n\n", 0, 1},
        // At its second half the character is cut.
        Stream{"ich_at_wide_tail", 10, 3, kTo + "x\x1b[1;2H\x1b[@", "   x\n\n", 0, 1},
        // A wide character pushed past the right edge leaves no half.
        Stream{"ich_pushes_wide_off", 6, 2, "abc" + kTo + "\x1b[H\x1b[2@", "  abc\n", 0, 0},

        // A region of less than two rows is ignored, cursor and all: the
        // reverse index that follows moves up one row, it scrolls nothing.
        Stream{"region_top_equals_bottom", 10, 5, "a\r\nb\r\nc\x1b[4;4r\x1bMX", "a\nbX\nc\n\n", 1, 2},
        Stream{"region_top_below_bottom", 10, 5, "a\r\nb\r\nc\x1b[8;3r\x1bMX", "a\nbX\nc\n\n", 1, 2},
        Stream{"region_past_the_screen", 10, 5, "a\x1b[9;12rX", "aX\n\n\n\n", 0, 2},
        Stream{"region_valid_homes", 10, 5, "a\r\nb\x1b[2;4rX", "X\nb\n\n\n", 0, 1},

        // A tab at the last column keeps the pending wrap.
        Stream{"tab_keeps_pending_wrap", 10, 3, "0123456789\tb", "0123456789\nb\n", 1, 1},
        Stream{"cht_keeps_pending_wrap", 10, 3, "0123456789\x1b[3Ib", "0123456789\nb\n", 1, 1},
        Stream{"tab_before_the_edge", 10, 3, "012345678\tb", "012345678b\n\n", 0, 9},

        // Insert and delete line outside the region do nothing at all.
        Stream{"il_below_region", 10, 5, "\x1b[2;3r\x1b[5;4Hab\x1b[L", "\n\n\n\n   ab", 4, 5},
        Stream{"dl_above_region", 10, 5, "top\x1b[2;3r\x1b[1;3H\x1b[2M", "top\n\n\n\n", 0, 2},
        Stream{"il_inside_region", 10, 5, "\x1b[2;3r\x1b[2;4Hab\x1b[L", "\n\n   ab\n\n", 1, 0},

        // The alternate screen keeps a saved cursor of its own.
        Stream{"save_in_alt_then_leave", 10, 5,
               "\x1b[2;3H\x1b[?1049h\x1b[4;5H\x1b"
               "7\x1b[?1049lX",
               "\n  X\n\n\n", 1, 3},
        Stream{"main_slot_survives_alt_save", 10, 5,
               "\x1b[3;2H\x1b"
               "7\x1b[?1049h\x1b[5;5H\x1b"
               "7\x1b[?1049l\x1b[1;1H\x1b"
               "8M",
               "\n\n M\n\n", 2, 2},
        Stream{"alt_slot_kept_between_visits", 10, 5,
               "\x1b[?1049h\x1b[4;6H\x1b"
               "7\x1b[?1049l\x1b[H\x1b[?1049h\x1b"
               "8A",
               "\n\n\n     A\n", 3, 6},

        // Vertical moves stop at the region's margins from inside it, and
        // from beyond the margin on the far side; from outside they go to
        // the screen's edge.
        Stream{"cuu_stops_at_top_margin", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5A", "\n\n\n\n\n", 1, 2},
        Stream{"cud_stops_at_bottom_margin", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5B", "\n\n\n\n\n", 3, 2},
        Stream{"cnl_stops_at_bottom_margin", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5E", "\n\n\n\n\n", 3, 0},
        Stream{"cpl_stops_at_top_margin", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5F", "\n\n\n\n\n", 1, 0},
        Stream{"cuu_from_below_stops_at_top_margin", 10, 6, "\x1b[2;4r\x1b[6;3H\x1b[9A", "\n\n\n\n\n", 1, 2},
        Stream{"cud_from_above_stops_at_bottom_margin", 10, 6, "\x1b[3;4r\x1b[1;3H\x1b[9B", "\n\n\n\n\n", 3, 2},
        Stream{"cuu_above_region_goes_to_the_top", 10, 6, "\x1b[3;4r\x1b[2;3H\x1b[9A", "\n\n\n\n\n", 0, 2},
        Stream{"cud_below_region_goes_to_the_bottom", 10, 6, "\x1b[2;3r\x1b[4;3H\x1b[9B", "\n\n\n\n\n", 5, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
