#include <gtest/gtest.h>

#include "term/carry_text.hpp"
#include "term/screen_capture.hpp"

using namespace term;

namespace {

TEST(AltScreenCapture, EmptyOffTheAlternateScreenOrWithOneLine) {
  EXPECT_EQ(altScreenCapture(nullptr), "");
  Emulator e(30, 6);
  ASSERT_TRUE(e.write("main screen\r\nmore text"));
  EXPECT_EQ(altScreenCapture(&e), "");
  ASSERT_TRUE(e.write("\x1b[?1049h\x1b[3;1Honly line   "));
  EXPECT_EQ(altScreenCapture(&e), "");
}

TEST(AltScreenCapture, LinesUpToTheLastNonBlankWithResetEndings) {
  Emulator e(30, 6);
  ASSERT_TRUE(e.write("\x1b[?1049h\x1b[2;1H\x1b[1mtitle\x1b[0m   \x1b[4;3Hbody"));
  std::string eol(kResetEOL);
  EXPECT_EQ(altScreenCapture(&e), eol + "\x1b[0;1mtitle" + eol + eol + "  body" + eol);
}

TEST(AltScreenCapture, KeepsTheLast200Lines) {
  Emulator e(20, 250);
  std::string draw = "\x1b[?1049h";
  for (int r = 1; r <= 250; r++) draw += "\x1b[" + std::to_string(r) + ";1Hrow" + std::to_string(r);
  ASSERT_TRUE(e.write(draw));
  std::string got = altScreenCapture(&e);
  EXPECT_EQ(got.substr(0, 6), "row51\x1b");
  EXPECT_TRUE(got.ends_with("row250" + std::string(kResetEOL)));
  size_t n = 0;
  for (size_t p = 0; (p = got.find("\r\n", p)) != std::string::npos; p += 2) n++;
  EXPECT_EQ(n, 200u);
}

// What the session does when a chunk leaves the alternate screen: feed up to
// the leave sequence, capture, feed the rest, then feed the capture, so the
// program's last screen stays in the main screen's history.
TEST(AltScreenCapture, CaptureFedAfterLeavingLandsOnTheMainScreen) {
  Emulator e(30, 8);
  ASSERT_TRUE(e.write("$ vim\r\n\x1b[?1049h\x1b[Hfile line 1\r\nfile line 2\r\n~\r\n"));
  std::string chunk = "\x1b[8;1H:q\r\x1b[?1049l";
  size_t at = chunk.find("\x1b[?1049l");
  ASSERT_TRUE(e.write(chunk.substr(0, at)));
  std::string cap = altScreenCapture(&e);
  ASSERT_FALSE(cap.empty());
  ASSERT_TRUE(e.write(chunk.substr(at)));
  ASSERT_TRUE(e.write(cap));
  EXPECT_FALSE(e.altScreen());
  std::string all = e.scrollbackText() + "\n" + e.screenText();
  EXPECT_NE(all.find("file line 1\nfile line 2\n~"), std::string::npos) << all;
  EXPECT_NE(all.find("$ vim"), std::string::npos);
}

TEST(ScrollbackSaveRestore, RestorePutsBackTheSavedLinesInOrder) {
  EXPECT_TRUE(saveScrollback(nullptr).empty());
  restoreScrollback(nullptr, {});
  Emulator e(20, 2);
  ASSERT_TRUE(e.write("a\r\n\x1b[32mb\x1b[0m\r\nc\r\n"));
  sbSnapshot saved = saveScrollback(&e);
  ASSERT_EQ(saved.size(), 2u);
  // A held-back repaint scrolls more lines in.
  ASSERT_TRUE(e.write("repaint 1\r\nrepaint 2\r\nrepaint 3\r\n"));
  EXPECT_EQ(e.scrollbackLen(), 5u);
  restoreScrollback(&e, saved);
  EXPECT_EQ(e.scrollbackText(), "a\nb");
  EXPECT_EQ(e.renderScrollbackLine(1), "\x1b[0;32mb");
  // The snapshot is a deep copy: later writes do not change it.
  ASSERT_TRUE(e.write("x\r\ny\r\nz\r\n"));
  EXPECT_EQ(lineText(saved[0]), "a");
}

}  // namespace
