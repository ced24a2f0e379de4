// The emulator's own rules on top of the VT parser: scrollback store, erase
// display 2 and 3, alternate screen, styled lines, query replies, resize.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "term/emulator.hpp"

using namespace term;

namespace {

// The last line ends with CR LF too, so the cursor comes to rest on an empty row, and a screen of
// 4 rows shows only 3 of the lines.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "line" + std::to_string(i) + "\r\n";
  return s;
}

TEST(EmulatorScrollback, RowsScrolledOffTheTopEnterOldestFirstAndDropPastCapacity) {
  // The third argument is the scrollback capacity, in lines.
  Emulator e(20, 4, 5);
  ASSERT_TRUE(e.write(lines(1, 10)));
  // Screen: line8 line9 line10 and the empty cursor row; 7 lines scrolled off, 5 kept.
  EXPECT_EQ(e.screenText(), "line8\nline9\nline10\n");
  EXPECT_EQ(e.scrollbackLen(), 5u);
  EXPECT_EQ(e.scrollbackText(), "line3\nline4\nline5\nline6\nline7");
  EXPECT_EQ(lineText(e.scrollbackLine(0)), "line3");
  EXPECT_EQ(e.renderScrollbackLine(4), "line7");
  // An index past the end gives an empty line rather than an error.
  EXPECT_TRUE(e.scrollbackLine(99).cells.empty());

  Line l = e.scrollbackLine(4);
  // A pushed line obeys the same capacity: the store is full, so line3 drops out to make room.
  e.pushScrollback(l);
  EXPECT_EQ(e.scrollbackText(), "line4\nline5\nline6\nline7\nline7");
  e.clearScrollback();
  EXPECT_EQ(e.scrollbackLen(), 0u);
  EXPECT_EQ(Emulator(10, 10).scrollbackCapacity(), 5000u);
}

TEST(EmulatorScrollback, StoredLinesAreCompact) {
  Emulator e(200, 2);
  ASSERT_TRUE(e.write("short\r\n\r\n\r\n"));
  // Only the cells up to the last written one are stored, 5 instead of the full width of 200, and
  // none for a blank row.
  EXPECT_EQ(e.scrollbackLine(0).cells.size(), 5u);
  EXPECT_EQ(e.scrollbackLine(1).cells.size(), 0u);
}

TEST(EmulatorScrollback, ScrollRegionBelowTheTopAndAlternateScreenKeepNoHistory) {
  Emulator e(20, 5);
  // The scroll region is rows 2 to 4 and the cursor starts on its last row, so each line end
  // scrolls inside the region. Rows leaving it there do not leave the top of the screen and must
  // not become history.
  ASSERT_TRUE(e.write("\x1b[2;4r\x1b[4;1H" + lines(1, 6) + "\x1b[r"));
  EXPECT_EQ(e.scrollbackLen(), 0u);
  ASSERT_TRUE(e.write("\x1b[?1049h" + lines(1, 20)));
  EXPECT_TRUE(e.altScreen());
  EXPECT_EQ(e.scrollbackLen(), 0u);
  ASSERT_TRUE(e.write("\x1b[?1049l"));
  EXPECT_FALSE(e.altScreen());
}

TEST(EmulatorEraseDisplay, ModeTwoMovesNonBlankRowsIntoScrollbackEvenWhenSplit) {
  // With split 0 or 4 one write is empty and the other holds the whole sequence. Splits 1 to 3 cut
  // it, so it has to be recognised across two writes.
  for (size_t split = 0; split <= 4; split++) {
    Emulator e(20, 6);
    ASSERT_TRUE(e.write("top\r\n\r\n\x1b[32mmiddle\x1b[0m\r\n\r\nbottom"));
    std::string seq = "\x1b[2J";
    ASSERT_TRUE(e.write(seq.substr(0, split)));
    ASSERT_TRUE(e.write(seq.substr(split)));
    // Five rows were drawn and two of them are blank, so three lines are saved, in screen order
    // and with their colour.
    EXPECT_EQ(e.scrollbackText(), "top\nmiddle\nbottom") << "split at " << split;
    EXPECT_EQ(e.renderScrollbackLine(1), "\x1b[0;32mmiddle");
    EXPECT_EQ(e.screenText(), "\n\n\n\n\n");
    EXPECT_EQ(e.cursor().row, 4);  // erase display does not move the cursor
  }
}

TEST(EmulatorEraseDisplay, ModeTwoOnAlternateScreenSavesNothing) {
  Emulator e(20, 4);
  ASSERT_TRUE(e.write("\x1b[?1049hfull screen\r\nview\x1b[2J"));
  EXPECT_EQ(e.scrollbackLen(), 0u);
  EXPECT_EQ(e.screenText(), "\n\n\n");
}

TEST(EmulatorEraseDisplay, ModeThreeClearsScreenAndScrollbackEvenWhenSplit) {
  for (size_t split = 0; split <= 4; split++) {
    Emulator e(20, 3);
    ASSERT_TRUE(e.write(lines(1, 8) + "last"));
    // Without any history at this point the zero length checked below would prove nothing.
    ASSERT_GT(e.scrollbackLen(), 0u);
    std::string seq = "\x1b[3J";
    ASSERT_TRUE(e.write(seq.substr(0, split)));
    ASSERT_TRUE(e.write(seq.substr(split)));
    EXPECT_EQ(e.scrollbackLen(), 0u) << "split at " << split;
    EXPECT_EQ(e.screenText(), "\n\n");
  }
}

TEST(EmulatorEraseDisplay, OtherErasesKeepScrollback) {
  Emulator e(20, 3);
  // The three rows just fit, so nothing has scrolled off and a stored line could only come from an
  // erase. The last two sequences resemble mode two but are not: one is the private form, the
  // other has its 2 behind further parameters.
  ASSERT_TRUE(e.write("a\r\nb\r\nc\x1b[H\x1b[J\x1b[1J\x1b[?2J\x1b[38;5;2J"));
  EXPECT_EQ(e.scrollbackLen(), 0u);
}

// A style change is written out in full: a 0 first, then everything still on. Dim after bold
// therefore gives 0;1;2, and since 22 ends both, the italic after it gives 0;3. Going back to
// plain text gives a bare reset.
TEST(EmulatorStyledLine, SgrFormsForColoursAndAttributes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\x1b[31mred\x1b[0m plain", "\x1b[0;31mred\x1b[0m plain"},
      {"\x1b[94;103mbright", "\x1b[0;94;103mbright"},
      {"\x1b[38;5;208m256\x1b[48;5;17mbg", "\x1b[0;38;5;208m256\x1b[0;38;5;208;48;5;17mbg"},
      {"\x1b[38;2;1;2;3mrgb\x1b[48;2;9;8;7mx", "\x1b[0;38;2;1;2;3mrgb\x1b[0;38;2;1;2;3;48;2;9;8;7mx"},
      {"\x1b[1mb\x1b[2md\x1b[22;3mi\x1b[23;4mu\x1b[4:3mc\x1b[24;7mr\x1b[27;9ms",
       "\x1b[0;1mb\x1b[0;1;2md\x1b[0;3mi\x1b[0;4mu\x1b[0;4:3mc\x1b[0;7mr\x1b[0;9ms"},
      // "38;5;2" is a colour, not dim; a reset ends dim.
      {"\x1b[38;5;2mg\x1b[2;38;2;2;2;2mh\x1b[mz", "\x1b[0;32mg\x1b[0;2;38;2;2;2;2mh\x1b[0mz"},
      {"wide 中文 e\xcc\x81!", "wide 中文 e\xcc\x81!"},
      {"trail   ", "trail"},
      {"\x1b[41mbg   \x1b[0m   ", "\x1b[0;41mbg   "},
  };
  for (const auto& c : cases) {
    Emulator e(60, 2);
    ASSERT_TRUE(e.write(c.in));
    std::string screen = e.renderScreen();
    // The first row ends at the first line feed. Plain blanks at its end are cut, but blanks with
    // a background colour can be seen and stay.
    EXPECT_EQ(screen.substr(0, screen.find('\n')), c.want) << c.in;
  }
}

TEST(EmulatorStyledLine, DimSplitAcrossChunks) {
  Emulator e(20, 2);
  // The dim sequence arrives in three pieces and the reset in two, so a half-read parameter has to
  // survive until the next write.
  ASSERT_TRUE(e.write("\x1b["));
  ASSERT_TRUE(e.write("2"));
  ASSERT_TRUE(e.write("mdim\x1b[0"));
  ASSERT_TRUE(e.write("mno"));
  EXPECT_EQ(e.renderScreen(), "\x1b[0;2mdim\x1b[0mno\n");
}

// The first save holds column 0 with dim on, so B comes out dim although a reset came in between.
// The second holds column 1 with dim off, so D is plain although dim was set again before the
// restore.
TEST(EmulatorStyledLine, DimIsSavedAndRestoredWithTheCursor) {
  Emulator e(20, 2);
  // The literals are broken after \x1b because a hex escape takes in every hex digit that follows
  // it. Written together, 7, 8 or the D of a later test would become part of the escape.
  ASSERT_TRUE(
      e.write("\x1b[2m\x1b"
              "7\x1b[0mA\x1b"
              "8B\x1b[22m\x1b[sC\x1b[2m\x1b[uD"));
  // Each restore also moves the cursor back, so B overwrites A and D overwrites C.
  EXPECT_EQ(e.renderScreen(), "\x1b[0;2mB\x1b[0mD\n");
}

TEST(EmulatorCursor, CsiSaveAndRestoreWorkEvenWhenSplit) {
  for (size_t split = 0; split <= 3; split++) {
    Emulator e(20, 3);
    std::string restore = "\x1b[u";
    ASSERT_TRUE(e.write("X\x1b[sC\r\nnext line" + restore.substr(0, split)));
    ASSERT_TRUE(e.write(restore.substr(split) + "D"));
    // The save comes after X, at column 1, so D replaces C and leaves the cursor at column 2.
    EXPECT_EQ(e.screenText(), "XD\nnext line\n") << "split at " << split;
    EXPECT_EQ(e.cursor().row, 0);
    EXPECT_EQ(e.cursor().col, 2);
  }
}

// A character in the last column leaves a wrap pending. A line feed or an
// index at the region's bottom scrolls and drops it, as a DEC terminal does,
// so the next character lands in the last column of the new line rather than
// wrapping (and scrolling) once more.
TEST(EmulatorCursor, IndexAndLineFeedAtTheBottomDropAPendingWrap) {
  const struct {
    const char* name;
    std::string move;
  } cases[] = {{"IND",
                "\x1b"
                "D"},
               {"LF", "\n"},
               {"VT", "\v"}};
  for (const auto& c : cases) {
    Emulator e(10, 4);
    // The region is rows 2 and 3, and w fills the last column of row 3. The move scrolls w up to
    // row 2 and z takes its old place. A wrap still pending would scroll once more and push w out
    // of the region.
    ASSERT_TRUE(e.write("top\x1b[2;3r\x1b[3;10Hw" + c.move + "z"));
    EXPECT_EQ(e.screenText(), "top\n         w\n         z\n") << c.name;
    EXPECT_EQ(e.cursor().row, 2) << c.name;
  }
}

// With left and right margins on, a pending wrap takes the next line from
// the left margin, for ASCII as for any other text: a short word is read
// with the text after it when both come in one chunk, so where the output
// happened to be split must not move it.
TEST(EmulatorCursor, WrapGoesToTheLeftMarginForAsciiAndOtherTextAlike) {
  const struct {
    std::string text, row;
  } cases[] = {{"ab", "  ab"}, {"ab\xe4\xb8\xad", "  ab\xe4\xb8\xad"}, {"\xe4\xb8\xad", "  \xe4\xb8\xad"}};
  for (const auto& c : cases) {
    // The split counts bytes, so it also falls inside the three-byte character.
    for (size_t split = 0; split < c.text.size(); split++) {
      Emulator e(10, 3);
      // Private mode 69 turns the margins on, and they are set to columns 3 and 10. The ten digits
      // end at the right margin with a wrap pending, so the text must start in column 3, after two
      // blanks.
      ASSERT_TRUE(e.write("\x1b[?69h\x1b[3;10s\x1b[1;1H0123456789"));
      if (split) { ASSERT_TRUE(e.write(c.text.substr(0, split))); }
      ASSERT_TRUE(e.write(c.text.substr(split)));
      EXPECT_EQ(e.screenText(), "0123456789\n" + c.row + "\n") << c.text << " split at " << split;
    }
  }
}

TEST(EmulatorStyledLine, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  Emulator e(20, 2);
  // Each character takes two cells, the first one columns 1 and 2. Writing x into column 2
  // destroys its right half, so the left half must turn blank instead of staying as half a
  // character.
  ASSERT_TRUE(e.write("中文\x1b[1;2Hx"));
  EXPECT_EQ(e.screenText(), " x文\n");
  ASSERT_TRUE(e.write("\x1b[1;4Hy"));
  EXPECT_EQ(e.screenText(), " x y\n");
}

TEST(EmulatorQueries, RepliesGoToTheCallbackOutsideTheLock) {
  Emulator e(80, 24);
  std::string replies;
  CursorPos seen{-1, -1};
  e.setAnswerCallback([&](std::string_view s) {
    replies.append(s);
    seen = e.cursor();  // would deadlock if called under the emulator's lock
  });
  // The sequences and the reply count from 1 but cursor() counts from 0, so 5;10 is seen as row 4,
  // column 9.
  ASSERT_TRUE(e.write("\x1b[5;10H\x1b[6n"));
  EXPECT_EQ(replies, "\x1b[5;10R");
  EXPECT_EQ(seen.row, 4);
  EXPECT_EQ(seen.col, 9);
  replies.clear();
  ASSERT_TRUE(e.write("\x1b[c"));
  // Only the start and the end of the device attributes reply are fixed here, not the parameters
  // between them.
  EXPECT_EQ(replies.substr(0, 3), "\x1b[?");
  EXPECT_EQ(replies.back(), 'c');
}

TEST(EmulatorModes, PrivateModesAreTracked) {
  Emulator e(20, 2);
  EXPECT_FALSE(e.modes().bracketedPaste);
  // One sequence may set several modes: 1 is application cursor keys and 1004 focus reporting.
  ASSERT_TRUE(e.write("\x1b[?2004h\x1b[?1;1004h\x1b[?25l"));
  auto m = e.modes();
  EXPECT_TRUE(m.bracketedPaste);
  EXPECT_TRUE(m.cursorKeysApp);
  EXPECT_TRUE(m.focusReporting);
  EXPECT_FALSE(m.cursorVisible);
  // Bracketed paste is turned off by its own sequence; the soft reset after it restores normal
  // cursor keys and shows the cursor again.
  ASSERT_TRUE(e.write("\x1b[?2004l\x1b[!p"));
  m = e.modes();
  EXPECT_FALSE(m.bracketedPaste);
  EXPECT_FALSE(m.cursorKeysApp);
  EXPECT_TRUE(m.cursorVisible);
}

TEST(EmulatorResize, ShrinkPushesRowsAboveTheCursorAndGrowBringsThemBack) {
  Emulator e(20, 6);
  ASSERT_TRUE(e.write(lines(1, 5) + "prompt$ "));
  ASSERT_EQ(e.cursor().row, 5);
  // All 6 rows are in use, so 3 have to go. The top ones move into the scrollback and the cursor
  // goes from row 5 to row 2 with its text. Growing back takes the same three lines out of the
  // scrollback again.
  e.resize(10, 3);
  EXPECT_EQ(e.cols(), 10);
  EXPECT_EQ(e.rows(), 3);
  EXPECT_EQ(e.screenText(), "line4\nline5\nprompt$");
  EXPECT_EQ(e.scrollbackText(), "line1\nline2\nline3");
  EXPECT_EQ(e.cursor().row, 2);
  EXPECT_EQ(e.cursor().col, 8);
  e.resize(20, 6);
  EXPECT_EQ(e.screenText(), "line1\nline2\nline3\nline4\nline5\nprompt$");
  EXPECT_EQ(e.scrollbackLen(), 0u);
  EXPECT_EQ(e.cursor().row, 5);
}

TEST(EmulatorResize, BlankRowsBelowTheCursorGoFirst) {
  Emulator e(20, 6);
  ASSERT_TRUE(e.write("one\r\ntwo"));
  // Four blank rows lie below the cursor, and dropping three of them is enough, so no text moves
  // and the cursor keeps its row.
  e.resize(20, 3);
  EXPECT_EQ(e.screenText(), "one\ntwo\n");
  EXPECT_EQ(e.scrollbackLen(), 0u);
  EXPECT_EQ(e.cursor().row, 1);
}

TEST(EmulatorConcurrency, ReadersRunBesideTheWriter) {
  Emulator e(80, 24);
  std::atomic<bool> stop{false};
  // The results of these reads are dropped; what matters is that they overlap the writes and the
  // history still comes out exact.
  std::thread reader([&] {
    while (!stop) {
      (void)e.screenText();
      (void)e.scrollbackLines();
      std::string s;
      e.appendRepaint(s);
    }
  });
  for (int i = 0; i < 3000; i++) ASSERT_TRUE(e.write("\x1b[32mline " + std::to_string(i) + "\x1b[0m\r\n"));
  stop = true;
  reader.join();
  EXPECT_EQ(e.scrollbackText().substr(0, 6), "line 0");
  // The first 23 line ends only move the cursor down the 24 rows; each later one scrolls a line
  // off, which makes 2977, below the default capacity of 5000.
  EXPECT_EQ(e.scrollbackLen(), 3000u - 23u);
}

TEST(EmulatorCreate, SizesOfZeroOrLessBecomeTheDefaults) {
  auto e = newSessionEmu(0, -3);
  EXPECT_EQ(e->cols(), 120);
  EXPECT_EQ(e->rows(), 30);
  EXPECT_EQ(e->scrollbackCapacity(), 5000u);
  auto f = newSessionEmu(81, 25);
  EXPECT_EQ(f->cols(), 81);
  EXPECT_EQ(f->rows(), 25);
}

TEST(EmulatorWrite, LargeChunksAreFedInPieces) {
  Emulator e(80, 24);
  std::string big(3 * 1024 * 1024, 'x');
  ASSERT_TRUE(e.write(big));
  // 3 MiB at 80 columns wraps into more than 39,000 rows, so the scrollback is filled to its
  // capacity.
  EXPECT_EQ(e.scrollbackLen(), 5000u);
  EXPECT_EQ(e.screenText().substr(0, 80), std::string(80, 'x'));
}

}  // namespace
