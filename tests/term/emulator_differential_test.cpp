// Our parser and terminal state against a reference terminal (libvterm's
// screen layer): generated output of many kinds, fed to ours in chunks of
// every small size (so every sequence and character is split at every
// place) and to the reference whole; the screens must agree cell by cell in
// text, width and attributes, and in the cursor position.
#include <gtest/gtest.h>

#include <random>

#include "emulator_corpus.hpp"
#include "reference_terminal.hpp"
#include "term/emulator.hpp"

using namespace term;
using namespace reftest;

namespace {

// ---- corpora ----

std::string sgrEveryForm() {
  std::string out;
  const int plain[] = {0, 1, 3, 4, 5, 7, 9, 21, 22, 23, 24, 25, 27, 29, 39, 49};
  for (int v : plain) out += "\x1b[" + std::to_string(v) + "mS" + std::to_string(v) + " ";
  for (int v = 30; v <= 37; v++) out += "\x1b[" + std::to_string(v) + ";" + std::to_string(v + 10) + "mC ";
  for (int v = 90; v <= 97; v++) out += "\x1b[" + std::to_string(v) + ";" + std::to_string(v + 10) + "mB ";
  out += "\x1b[0m\r\n";
  for (int i = 0; i < 256; i += 7) out += "\x1b[38;5;" + std::to_string(i) + ";48;5;" + std::to_string(255 - i) + "mx";
  out += "\x1b[0m\r\n";
  for (int i = 0; i < 256; i += 9) out += "\x1b[38:5:" + std::to_string(i) + "my";
  out += "\x1b[0m\r\n";
  for (int i = 0; i < 250; i += 25)
    out += "\x1b[38;2;" + std::to_string(i) + ";" + std::to_string(255 - i) + ";7;48;2;1;2;" + std::to_string(i) + "mz";
  out += "\x1b[0m\r\n";
  // (The form with a colour space slot, 38:2::r:g:b, the reference reads
  // one place off; a test of its own covers it.)
  out += "\x1b[38:2:10:20:30mcolon\x1b[48:2:1:2:3mspace\x1b[0m ";
  out += "\x1b[4:0mu0\x1b[4:1mu1\x1b[4:2mu2\x1b[4:3mu3\x1b[24m ";
  out += "\x1b[1;3;4;5;7;9mall\x1b[mnone \x1b[;1mempty-first\x1b[0m ";
  out += "\x1b[1;22mboldoff \x1b[7;27minvoff \x1b[38;5mpartial\x1b[0m\r\n";
  return out;
}

std::string scrollRegions() {
  std::string out;
  for (int i = 0; i < 30; i++) out += "base line " + std::to_string(i) + "\r\n";
  out += "\x1b[5;15r\x1b[5;1H";
  for (int i = 0; i < 25; i++)
    out += "\x1b[3" + std::to_string(i % 8) + "min region " + std::to_string(i) + "\x1b[0m\r\n";
  out += "\x1b[5;1H\x1bM\x1bMreverse\x1b[3L\x1b[2Minserted\x1b[2S\x1b[T\x1b[10;4H\x1b[5@ins\x1b[3Pdel\x1b[4Xech";
  out +=
      "\x1b[r\x1b[20;1Hafter reset\x1b"
      "D\x1b"
      "Enel\x1b[2;5r\x1b[?6h\x1b[1;1Horigin\x1b[99;99Hclamped\x1b[?6l\x1b[r";
  // IND and NEL at the region's last row scroll only the region; NEL also
  // returns to the first column, IND keeps the column. (IND with a wrap
  // pending the reference keeps the wrap where a DEC terminal drops it; the
  // behaviour tests cover that case.)
  out +=
      "\x1b[5;15r\x1b[15;7Hbottom\x1b"
      "Dind\x1b"
      "Enel\x1b"
      "D\x1b"
      "D\x1b[15;60Hq\x1b"
      "Ey\x1b[r";
  out += "\x1b[3;1H\x1b[1Kleft\x1b[2Kwhole\x1b[K\x1b[10;10H\x1b[1J\x1b[12;3H\x1b[0J";
  return out;
}

std::string cursorAndTabs() {
  std::string out = "\tA\tB\t\tC\r\n\x1b[3GD\x1b[5`E\x1b[2;9fF\x1b[AG\x1b[2BH\x1b[3CI\x1b[4DJ\x1b[EK\x1b[FL";
  out += "\x1b[3gtabs cleared\tX\x1b[10G\x1bH\r\tY\x1b[2Z\x1b[I\x1b[dtop\x1b[5d\x1b[3eZ";
  out +=
      "\x1b"
      "7saved\x1b[10;10Hmoved\x1b"
      "8restored\x1b(0lqqk\x1b(B ascii\x0e"
      "x\x0f"
      "back";
  std::string digits;
  for (int i = 0; i < 100; i++) digits.push_back(char('0' + i % 10));
  out += "\x1b[?7l" + digits + "\x1b[?7h\r\n" + std::string(85, 'v') + "\x1b[4h\x1b[1;1Hinsert\x1b[4l";
  out += "\x1b[12;1H\x1b#8\x1b[5;5Hover";
  return out;
}

std::string randomOutput(uint32_t seed, int pieces) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  static const char* words[] = {"alpha", "beta",      "中文", "テスト", "한국어",
                                "😀",     "e\xcc\x81", "x",    "  ",     "long-word-here"};
  std::string out;
  for (int i = 0; i < pieces; i++) {
    switch (pick(14)) {
      case 0: out += "\r\n"; break;
      case 1: out += "\x1b[" + std::to_string(1 + pick(30)) + ";" + std::to_string(1 + pick(90)) + "H"; break;
      case 2: out += "\x1b[" + std::to_string(pick(3)) + "K"; break;
      case 3: out += "\x1b[3" + std::to_string(pick(8)) + ";4" + std::to_string(pick(8)) + "m"; break;
      case 4: out += "\x1b[0m"; break;
      case 5: out += "\x1b[" + std::to_string(1 + pick(4)) + (pick(2) ? "L" : "M"); break;
      case 6: out += "\x1b[" + std::to_string(1 + pick(5)) + "@"; break;
      case 7: out += "\x1b[" + std::to_string(1 + pick(5)) + "P"; break;
      case 8: out += "\b\t"; break;
      case 9: out += "\x1b[" + std::to_string(1 + pick(10)) + ";" + std::to_string(12 + pick(18)) + "r"; break;
      case 10: out += "\x1bM"; break;
      case 11: out += "\x1b[" + std::to_string(pick(2)) + "J"; break;
      default: out += words[pick(10)]; break;
    }
  }
  return out + "\x1b[r";
}

struct Corpus {
  const char* name;
  int cols, rows;
  std::string data;
  // The random corpora insert and delete characters on rows outside the
  // scroll region, which the reference ignores and a DEC terminal does not;
  // their rows may scroll off in states that differ, so only their final
  // screens are compared.
  bool scrollback = true;
};

std::vector<Corpus> corpora() {
  using namespace emutest;
  return {
      {"log", 80, 24, compilerLog(120)},
      {"long_lines", 50, 10, longLines(30, 137)},
      {"full_screen_redraws", 80, 24, fullScreen(80, 24, 4, false)},
      {"full_screen_left", 80, 24, compilerLog(10) + fullScreen(80, 24, 2, true) + "$ "},
      {"cjk_emoji", 41, 12, wideText(30)},
      {"scroll_regions", 60, 30, scrollRegions()},
      {"edited_rows", 40, 5, emutest::editedRows()},
      {"sgr_every_form", 100, 10, sgrEveryForm()},
      {"cursor_tabs_charsets", 40, 14, cursorAndTabs()},
      {"no_autowrap", 40, 4, "ab\x1b[?7l" + emutest::longLines(1, 100) + "\x1b[?7h" + emutest::longLines(1, 100)},
      {"random_1", 90, 30, randomOutput(1, 800), false},
      {"random_2", 33, 17, randomOutput(2, 800), false},
      {"random_3", 120, 30, randomOutput(3, 1500), false},
  };
}

class Differential : public ::testing::TestWithParam<Corpus> {};

TEST_P(Differential, ScreenAttributesAndCursorMatchTheReference) {
  const Corpus& c = GetParam();
  Reference ref(c.cols, c.rows);
  ref.write(c.data);
  for (size_t chunk : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(13), size_t(64)}) {
    Emulator ours(c.cols, c.rows);
    size_t step = chunk ? chunk : c.data.size();
    for (size_t i = 0; i < c.data.size(); i += step) ASSERT_TRUE(ours.write(std::string_view(c.data).substr(i, step)));
    compare(ours, ref, std::string(c.name) + " in chunks of " + std::to_string(chunk), c.scrollback);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpora, Differential, ::testing::ValuesIn(corpora()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmulatorSgr, ColonRgbWithAColourSpaceSlot) {
  Emulator e(20, 2);
  ASSERT_TRUE(e.write("\x1b[38:2::10:20:30;48:2:0:1:2:3mx"));
  auto cells = ourCells(e);
  EXPECT_EQ(cells[0][0].fg, color::rgb(10, 20, 30));
  EXPECT_EQ(cells[0][0].bg, color::rgb(1, 2, 3));
}

}  // namespace
