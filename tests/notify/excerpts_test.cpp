/*
 * Checks how raw terminal output becomes the short text of a notification. Escape sequences and
 * control characters go first, then lines are picked by position, by a prompt or by a header, and
 * the rest is joined with single spaces and cut to a length. The general excerpt keeps the end of
 * the text, while the question excerpt keeps its beginning. Screens are written as literal bytes,
 * one string a line, and no test depends on another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/excerpts.hpp"
#include "util/utf8.hpp"

using namespace notify;

namespace {

// Adds no line break after the last line, so the last element is also the bottom line of the
// screen; index arithmetic in the tests relies on that.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

TEST(AnsiExcerpt, Table) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, the 7 after ESC or the c after 0x01 would become part of the escape. The 7 belongs
  // to the ESC sequence and goes with it. Tabs inside a line are removed, not turned into spaces,
  // so "a", tab, "b" gives "ab".
  std::vector<Case> cases = {
      {"braille spinner frames only",
       "\xE2\xA0\x8B working\r\n\xE2\xA0\x99 working\r\n\xE2\xA0\xB9 working\r\n"
       "\xE2\xA0\xB8 working\r\n",
       180, ""},
      {"colours, title and cursor moves stripped",
       "\x1b[31mred\x1b[0m \x1b]0;my title\x07text\x1b[2K\x1b[1G\r\nnext   line\r\n", 180, "red text next line"},
      {"DCS string and lone ESC stripped",
       "\x1bPq#0;2;0;0;0\x1b\\before\x1b"
       "7after",
       180, "beforeafter"},
      {"control characters and DEL removed",
       std::string("a\tb\x01"
                   "c\x7f"
                   "d"),
       180, "abcd"},
      {"blank lines skipped, white space collapsed", "one\n\n   \n  two   three  \n", 180, "one two three"},
      {"at most five lines", "1\n2\n3\n4\n5\n6\n7\n", 180, "3 4 5 6 7"},
      {"empty input", "", 60, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ansiExcerpt(c.in, c.max), c.want) << c.name;
}

TEST(AnsiExcerpt, LongLinesStopAtTheLimitAndKeepTheTail) {
  // Ten lines of 20 characters: the third collected line brings the length
  // (21 + 21 + 21) past 60, so three lines are joined (62 characters) and the
  // last 60 are kept.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(std::string(19, static_cast<char>('a' + i)) + std::to_string(i));
  std::string got = ansiExcerpt(joinLines(lines), 60);
  std::string joined = lines[7] + " " + lines[8] + " " + lines[9];
  EXPECT_EQ(got, joined.substr(joined.size() - 60));

  // One long line: its last 60 characters, counted as code points.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // é
  std::string tail = ansiExcerpt(wide, 60);
  EXPECT_EQ(util::runeCount(tail), 60u);
  // Each character here takes two bytes, so 60 characters are 120 bytes. A cut by bytes would
  // return 60 bytes, only 30 characters.
  EXPECT_EQ(tail.size(), 120u);
}

TEST(ExcerptIsSpinner, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  // Neither sign is enough alone: repeated words without a glyph are ordinary output, and so is a
  // glyph before a sentence whose words do not repeat.
  std::vector<Case> cases = {
      {"\xE2\x9C\xBB Thinking\xE2\x80\xA6 \xE2\x9C\xBB Thinking\xE2\x80\xA6 \xE2\x9C\xB3 Thinking\xE2\x80\xA6 "
       "\xE2\x9C\xB6 Thinking\xE2\x80\xA6",
       true},
      {"* Working (1s) * Working (2s) * Working (3s) * working (4s)", true},  // digits and case ignored
      {"Working Working Working Working", false},                             // no spinner glyph
      {"\xE2\x80\xA6 done done done", false},                                 // only three words
      {"\xE2\x9C\xBB Reading the file and writing a summary\xE2\x80\xA6", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(excerptIsSpinner(c.text), c.want) << c.text;
}

TEST(QuestionExcerpt, BlockAroundTheLastPrompt) {
  std::vector<std::string> screen = {
      "old output line",
      "\x1b[1m\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAE\x1b[0m",  // box corner: no letter, dropped
      "Edit file main.go",
      "Do you want to make this edit to main.go?",
      "\xE2\x9D\xAF 1. Yes",
      "  2. Yes, allow all edits during this session",
      "  3. No, and tell Claude what to do differently",
      "Esc to cancel",
      "? for shortcuts",  // chrome
      "below one",
      "below two (outside the block)",
  };
  std::string got = questionNotificationExcerpt(joinLines(screen), 500);
  EXPECT_EQ(got,
            "Do you want to make this edit to main.go? \xE2\x9D\xAF 1. Yes 2. Yes, allow all edits during this "
            "session 3. No, and tell Claude what to do differently Esc to cancel below one");

  // Cut to the first M characters.
  EXPECT_EQ(questionNotificationExcerpt(joinLines(screen), 10), "Do you wan");
  // No prompt on the screen.
  EXPECT_EQ(questionNotificationExcerpt("just output\nmore output?", 180), "");
}

TEST(QuestionExcerpt, StartsSixLinesUpWithoutAQuestionLineAndKeepsSix) {
  std::vector<std::string> screen;
  for (int i = 0; i < 12; ++i) screen.push_back("line " + std::to_string(i));
  // The block runs from P - 6 = 6 to P + 2 = 14. Six lines are kept from its top, so the prompt
  // line itself does not appear in the result.
  screen.push_back("Press Enter to continue");  // P = 12
  screen.push_back("after one");
  screen.push_back("after two");
  screen.push_back("after three");
  // Block: lines 6..14, nine lines; the first six kept lines are returned.
  EXPECT_EQ(questionNotificationExcerpt(joinLines(screen), 500), "line 6 line 7 line 8 line 9 line 10 line 11");
}

TEST(GeminiExcerpt, AnswerBetweenEchoedPromptAndInputBox) {
  std::vector<std::string> screen = {
      "> an older prompt",
      "older answer",
      " > what is two plus two",
      "Two plus two",
      "\x1b[32mis four.\x1b[0m",
      "",
      ">   ",
      "gemini 2.5 pro (92% context left)",
  };
  // The empty ">" near the bottom is the input box, and the nearest ">" line with text above it is
  // the echoed prompt. Only what lies between them counts, which shuts out the older exchange and
  // the status line below the box.
  EXPECT_EQ(geminiNotificationExcerpt(joinLines(screen), 180), "Two plus two is four.");

  // No echoed prompt: from the first line; chrome lines filtered; last five.
  std::vector<std::string> plain = {"Google AI Pro", "a", "b", "c", "d", "e", "f"};
  // Six letters remain once the chrome line is gone, so "a" falls off the front.
  EXPECT_EQ(geminiNotificationExcerpt(joinLines(plain), 180), "b c d e f");
  // A prompt with the input box right below it has no answer yet, and the prompt is not offered in
  // its place.
  EXPECT_EQ(geminiNotificationExcerpt("> prompt\n>", 180), "");
}

TEST(HermesExcerpt, NoticesBelowTheHeader) {
  std::vector<std::string> screen = {
      "Hermes",
      "\xE2\x94\x8A Reading tool foo",
      "Done, see notes.md",
  };
  // The tool line is dropped and the notice after it is used; the task text is only a fallback.
  EXPECT_EQ(hermesNotificationExcerpt(joinLines(screen), "task", 220), "Done, see notes.md");

  std::vector<std::string> question = {
      "old stuff",
      "\xE2\x95\xAD\xE2\x94\x80 \xE2\x9A\x95 Hermes \xE2\x94\x80\xE2\x95\xAE",
      "I looked at the logs.",
      "Should I restart the service?",
      "Say yes or no.",
      "ctx 12% | 3.2k tokens",  // chrome
  };
  // Text above the header is ignored, and a question makes the excerpt start there, skipping the
  // remark about the logs. The final full stop is trimmed.
  EXPECT_EQ(hermesNotificationExcerpt(joinLines(question), "", 220), "Should I restart the service? Say yes or no");

  // No header: the task prompt's excerpt, unless it is boilerplate.
  EXPECT_EQ(hermesNotificationExcerpt("nothing here", "Refactor the parser", 220), "Refactor the parser");
  // Boilerplate in the task prompt gives an empty result, so the caller must expect one even when
  // a task was passed.
  EXPECT_EQ(hermesNotificationExcerpt("nothing here", "[tarvik] session restored", 220), "");
  // A header with nothing after it falls back to the task prompt too.
  EXPECT_EQ(hermesNotificationExcerpt("Hermes\nPreparing terminal", "the task", 220), "the task");
}

TEST(HermesExcerpt, LineHelpers) {
  EXPECT_EQ(cleanHermesNoticeLine("\x1b[2m\xE2\x94\x82  Hello   world?  \xE2\x94\x82\x1b[0m\r"), "Hello world?");
  EXPECT_TRUE(hermesNoticeHeader("Hermes"));
  EXPECT_TRUE(hermesNoticeHeader("Nous Hermes:"));
  // The name must end where the word ends; a longer word that begins with it is no header.
  EXPECT_FALSE(hermesNoticeHeader("Hermesian"));
  EXPECT_FALSE(hermesNoticeHeader("hermes agent"));

  struct Case {
    const char* text;
    bool boilerplate;
  };
  // Case and outer spaces do not matter, and empty text counts as boilerplate. "restored the file"
  // shows that beginning with a boilerplate word is not enough.
  for (auto c : std::vector<Case>{{"", true},
                                  {"  Hermes Restored ", true},
                                  {"restored", true},
                                  {"Your restored session is live again.", true},
                                  {"[Tarvik] revived", true},
                                  {"restored the file", false}})
    EXPECT_EQ(hermesNoticeBoilerplate(c.text), c.boilerplate) << c.text;

  struct Content {
    const char* line;
    bool want;
  };
  // The last row guards against matching too much: "tool" inside "toolbox" must not mark a
  // sentence as tool activity.
  for (auto c : std::vector<Content>{{"Done, see notes.md", true},
                                     {"HERMES", false},
                                     {"-- Running tool grep", false},
                                     {"browser_click on #submit", false},
                                     {"Vision analysing screenshot", false},
                                     {"model switched to x", false},
                                     {"kimi-k2 | 40%", false},
                                     {"/steer to redirect", false},
                                     {"The toolbox is ready", true}})
    EXPECT_EQ(hermesNoticeContent(c.line), c.want) << c.line;
}

TEST(StripAnsi, OrderOfStrippers) {
  // An OSC with an ST terminator, a CSI with intermediates, an unterminated
  // string command that swallows the rest.
  EXPECT_EQ(stripAnsi("a\x1b]8;;http://x\x1b\\b\x1b[?25hc\x1b[1 qd\x1b_never ends"), "abcd");
  EXPECT_TRUE(promptOnScreen("Allow? (y/n)"));
  EXPECT_FALSE(promptOnScreen("all good"));
}
