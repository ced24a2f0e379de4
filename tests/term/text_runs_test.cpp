// Text is written in runs: a run of wide characters and emoji lands in one
// go, and a short piece of ASCII between two runs joins them. Whatever the
// run, the screen, the scrollback and the cursor must come out exactly as
// writing one character at a time leaves them, around every character that
// attaches to the one before (joiner, variation selector, skin tone,
// regional indicator, combining mark) and at the margin, however the input
// is split.
//
// The one-at-a-time screen comes from the same emulator with the DEC line
// drawing set in G0: that set sends every character through the
// cell-by-cell path, and changes none of the text here (no ASCII from 0x60
// to 0x7e, the only bytes it redraws).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/emulator.hpp"

using namespace term;

namespace {

constexpr int kRunCols = 11, kRunRows = 4;

void appendRunLine(std::string& out, const Line& l) {
  char buf[64];
  for (size_t c = 0; c < l.cells.size(); c++) {
    const Cell& x = l.cells[c];
    std::snprintf(buf, sizeof buf, " %X/%d/%X/%X/%X", unsigned(x.ch), int(x.width), unsigned(x.attrs), unsigned(x.fg),
                  unsigned(x.bg));
    out += buf;
    if (const std::u32string* m = l.marksAt(int(c)))
      for (char32_t ch : *m) {
        std::snprintf(buf, sizeof buf, "+%X", unsigned(ch));
        out += buf;
      }
  }
  out += "\n";
}

// Everything a client can see of the emulator.
std::string runState(const Emulator& e) {
  std::string out;
  for (const Line& l : e.scrollbackLines()) appendRunLine(out, l);
  out += "screen:\n";
  for (const Line& l : e.screenLines()) appendRunLine(out, l);
  out += "cursor " + std::to_string(e.cursor().row) + "," + std::to_string(e.cursor().col) + "\n";
  out += "scrollback text:\n" + e.scrollbackText() + "\nscreen text:\n" + e.screenText();
  return out;
}

std::string oneAtATime(const std::string& in) {
  Emulator e(kRunCols, kRunRows);
  (void)e.write("\x1b(0" + in);
  return runState(e);
}

std::string inRuns(const std::string& in, const std::vector<size_t>& cuts) {
  Emulator e(kRunCols, kRunRows);
  size_t at = 0;
  for (size_t cut : cuts) {
    (void)e.write(std::string_view(in).substr(at, cut - at));
    at = cut;
  }
  (void)e.write(std::string_view(in).substr(at));
  return runState(e);
}

// Whole, and cut in two at every byte.
void expectSameAsOneAtATime(const std::string& in, const std::string& what) {
  const std::string want = oneAtATime(in);
  EXPECT_EQ(inRuns(in, {}), want) << what;
  for (size_t cut = 1; cut < in.size(); cut++) {
    std::string got = inRuns(in, {cut});
    if (got != want) {
      ADD_FAILURE() << what << " cut at " << cut << "\n" << got << "\nwant\n" << want;
      return;
    }
  }
}

const std::string kRunZwj = "\u200D", kVs16 = "\uFE0F", kSkin = "\U0001F3FD", kRiJ = "\U0001F1EF", kRiP = "\U0001F1F5",
                  kAcute = "\u0301";

TEST(TextRuns, AttachedCharactersAndMarginsAsOneAtATime) {
  const std::string at10 = "\x1b[10G", at11 = "\x1b[11G";  // the last two columns of 11
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"wide_at_last_column_wraps", at11 + "中文"},
      {"wide_fits_at_the_margin_then_pends", at10 + "中X"},
      {"run_ends_exactly_at_margin", "ABC中文字符X"},
      {"run_ends_one_short_of_margin", "AB中文字符中X"},
      {"joiner_after_run", "中文" + kRunZwj + "字"},
      {"joiner_family", "\U0001F468" + kRunZwj + "\U0001F469" + kRunZwj + "\U0001F467 OK"},
      {"vs16_after_run", "中\u2764" + kVs16 + " \u2714" + kVs16 + "X"},
      {"skin_tone_after_emoji", "\U0001F44D" + kSkin + "\U0001F44D" + kSkin + kRunZwj + "\U0001F4BB"},
      {"flag_pair_after_run", "中文" + kRiJ + kRiP + kRiJ + kRiP},
      {"mark_after_run", "中文" + kAcute + "E" + kAcute + kAcute},
      {"mark_after_run_at_margin", "ABC中文字符" + kAcute + "X"},
      {"mark_after_wide_at_margin_pending", at10 + "中" + kVs16 + kAcute},
      {"mark_first_in_line", kAcute + "中" + kAcute},
      {"mark_after_space_in_run", "中 " + kAcute + "文"},
      {"insert_mode_run", "ABCDEFGH\x1b[3G\x1b[4h中文" + kAcute + "字 X\x1b[4l中"},
      {"insert_mode_at_margin", "ABCDEFGHI\x1b[9G\x1b[4h中文\x1b[4l"},
      {"over_wide_cells", "中文字符测\r文中" + kAcute + "\x1b[2G字\x1b[5GX"},
      {"narrow_over_wide_half", "中文字符测\x1b[2GAB中"},
      {"spaces_end_a_run", "中 文  \r\n\x1b[44m中 文  \x1b[0m\r\n中    \x1b[2K\r\n"},
      {"no_autowrap_ascii_over_wide_at_margin", "\x1b[?7l" + at10 + "中AB\x1b[?7h"},
      {"no_autowrap", "\x1b[?7lABCDEFG中文字符测" + kAcute + "\x1b[?7h"},
      {"words_among_text", "中 WORD 文 A-LONGER-WORD-THAN-16 字\x1b[31m REDTEXT 字\x1b[0m 1.2.3"},
      {"scrolls_off", "中文字符测试中文字符测试中文字符测试中文字符测试中文字符测试中文" + kAcute},
      {"bad_bytes_in_run", "中\xe4\xb8 文\xff字\xed\xa0\x80X"},
  };
  for (const auto& c : cases) expectSameAsOneAtATime(c.in, c.name);
}

// Random mixes of everything above.
TEST(TextRuns, RandomMixesAsOneAtATime) {
  const std::vector<std::string> pieces = {
      "中",      "文字",     "テスト",   "한국어",  "（注）",   "。",       "\U0001F600", "\U0001F389", "\U0001F468",
      kRunZwj,   kVs16,      kSkin,      kRiJ,      kRiP,       kAcute,     "\u0308",     "E",          "OK",
      " ",       "  ",       "A1.2",     "\r\n",    "\r",       "\x1b[31m", "\x1b[44m",   "\x1b[0m",    "\x1b[4h",
      "\x1b[4l", "\x1b[10G", "\x1b[11G", "\x1b[3D", "\x1b[?7l", "\x1b[?7h", "\x1b[K",     "\x1b[2;5H",  "\u2764",
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 150; round++) {
    std::string in;
    const size_t n = 10 + rng() % 40;
    for (size_t k = 0; k < n; k++) {
      // Text four times as often as controls.
      size_t at = rng() % pieces.size();
      if (pieces[at][0] == '\x1b' || pieces[at][0] == '\r') at = rng() % pieces.size();
      in += pieces[at];
    }
    expectSameAsOneAtATime(in, "round " + std::to_string(round));
  }
}

// ASCII that comes among other text is still drawn in the character set in
// use: with the DEC line drawing set, as the same bytes alone draw.
TEST(TextRuns, LineDrawingAmongOtherText) {
  Emulator among(kRunCols, kRunRows), alone(kRunCols, kRunRows);
  (void)among.write("\x1b(0中qx文 lqk\r\n");
  for (const char* piece : {"\x1b(0中", "qx", "文", " lqk", "\r\n"}) (void)alone.write(piece);
  EXPECT_EQ(runState(among), runState(alone));
  const Line l = among.screenLines()[0];
  ASSERT_GE(l.cells.size(), 5u);
  EXPECT_EQ(l.cells[2].ch, U'\u2500');  // q: horizontal line
  EXPECT_EQ(l.cells[3].ch, U'\u2502');  // x: vertical line
}

// The fast paths and the one-at-a-time path could agree on a wrong screen;
// what a run leaves is also checked against what it must be.
TEST(TextRuns, MarksAndWidthsLandWhereTheyBelong) {
  Emulator e(kRunCols, kRunRows);
  (void)e.write("中文" + kAcute + "\U0001F44D" + kSkin + "E" + kRiJ + kRiP + "\u2764" + kVs16);
  const Line l = e.screenLines()[0];
  ASSERT_GE(l.cells.size(), 10u);
  const struct {
    int col;
    char32_t ch;
    int width;
    std::u32string marks;
  } want[] = {
      {0, U'中', 2, U""}, {2, U'文', 2, U"\u0301"},   {4, U'\U0001F44D', 2, U""},  {6, U'\U0001F3FD', 2, U""},
      {8, U'E', 1, U""},  {9, U'\U0001F1EF', 1, U""}, {10, U'\U0001F1F5', 1, U""},
  };
  for (const auto& w : want) {
    const Cell& c = l.cells[size_t(w.col)];
    EXPECT_EQ(c.ch, w.ch) << "col " << w.col;
    EXPECT_EQ(int(c.width), w.width) << "col " << w.col;
    const std::u32string* m = l.marksAt(w.col);
    EXPECT_EQ(m ? *m : std::u32string(), w.marks) << "col " << w.col;
  }
  // The last regional indicator filled the row; the heart wrapped with its
  // selector.
  const Line next = e.screenLines()[1];
  ASSERT_FALSE(next.cells.empty());
  EXPECT_EQ(next.cells[0].ch, U'\u2764');
  ASSERT_NE(next.marksAt(0), nullptr);
  EXPECT_EQ(*next.marksAt(0), U"\uFE0F");
}

}  // namespace
