/*
 * Checks the preview, the last rows of a screen's text with trailing blanks cut, on a fixed string
 * and an emulator's screen.
 */
#include <gtest/gtest.h>

#include "term/emulator.hpp"
#include "term/preview_text.hpp"

using namespace term;

TEST(PreviewText, LastLinesWithoutTrailingBlankRows) {
  std::string screen = "one\ntwo  \n\nfour\t \n   \n\n";
  EXPECT_EQ(previewFromScreen(screen, 0), "");
  EXPECT_EQ(previewFromScreen(screen, -2), "");
  // Blank rows at the end go before counting, but the inner one counts: it and "four" make two.
  EXPECT_EQ(previewFromScreen(screen, 2), "\nfour");
  EXPECT_EQ(previewFromScreen(screen, 3), "two\n\nfour");
  EXPECT_EQ(previewFromScreen(screen, 50), "one\ntwo\n\nfour");
  EXPECT_EQ(previewFromScreen("\n\n", 5), "");
}

TEST(PreviewText, FromALiveScreen) {
  Emulator e(20, 6);
  ASSERT_TRUE(e.write("$ make\r\n\x1b[31mfailed\x1b[0m\r\n$ "));
  EXPECT_EQ(previewFromScreen(e.screenText(), 2), "failed\n$");
}
