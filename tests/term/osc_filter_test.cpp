/*
 * Feeds terminal output to an oscFilter in chunks and checks what comes out. In these cases an OSC
 * ended by BEL is dropped and one ended by ST passes whole, even when it sets a title. A trailing
 * ESC or an unfinished body is held between Feed calls, so one filter must see its chunks in
 * order. A body past the limit is given up and the rest of it passes as text.
 */
#include <gtest/gtest.h>

#include "term/osc_filter.hpp"

using namespace term;

namespace {

struct OscCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string want;  // concatenated output of all chunks
};

TEST(OscFilter, Table) {
  const std::string esc = "\x1b";
  std::string longBody(10000, 'b');
  // Of the 10000 body bytes 8193 are swallowed along with the ESC ], and the other 1807 pass, as
  // does the BEL after them.
  std::string tail(1807, 'b');
  const OscCase cases[] = {
      {"plain text passes", {"hello \x1b[31mred\x1b[0m"}, "hello \x1b[31mred\x1b[0m"},
      {"title ended by BEL is dropped", {"a\x1b]0;my title\x07z"}, "az"},
      {"hyperlink ended by ST passes whole",
       {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"},
       "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"},
      {"ESC at chunk end then ] starts an OSC", {"a\x1b", "]2;t\x07", "b"}, "ab"},
      {"ESC at chunk end then A passes both",
       {"a\x1b", "Ab"},
       "a\x1b"
       "Ab"},
      {"OSC split over chunks is held", {"\x1b]0;ti", "tle", "\x07rest"}, "rest"},
      {"ST split over chunks", {"\x1b]8;;u\x1b", "\\x"}, "\x1b]8;;u\x1b\\x"},
      {"ESC inside OSC followed by other joins the body", {"\x1b]0;a\x1bZb\x1b\\"}, "\x1b]0;a\x1bZb\x1b\\"},
      {"ESC BEL inside OSC: the BEL is body, ST still ends it",
       {"\x1b]0;a\x1b\x07"
        "b\x1b\\"},
       "\x1b]0;a\x1b\x07"
       "b\x1b\\"},
      {"ESC ESC inside OSC: the second ESC is body, not a terminator start", {"\x1b]0;a\x1b\x1b\\b\x07z"}, "z"},
      {"ESC then other split over chunks joins the body",
       {"\x1b]0;a\x1b",
        "\x07"
        "b\x07z"},
       "z"},
      {"ESC ESC ] : first passes, second starts OSC", {"\x1b\x1b]0;t\x07x"}, "\x1bx"},
      {"C1 OSC byte is not special",
       {"\x9d"
        "0;t\x07"},
       "\x9d"
       "0;t\x07"},
      {"over-long body is abandoned", {"\x1b]" + longBody + "\x07" + "after"}, tail + "\x07" + "after"},
      {"over-long body split over chunks",
       {"\x1b]" + longBody.substr(0, 5000), longBody.substr(5000) + "\x07"},
       tail + "\x07"},
      {"empty chunks give nothing", {"", "\x1b", "", "]0;x\x07", ""}, ""},
  };
  for (const auto& c : cases) {
    // Each case needs a new filter, as an ESC or body left open would carry over.
    oscFilter f;
    std::string got;
    for (const auto& ch : c.chunks) got += f.Feed(ch);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(OscFilter, StateBetweenChunks) {
  oscFilter f;
  EXPECT_EQ(f.Feed("x\x1b"), "x");
  EXPECT_TRUE(f.escPending);
  EXPECT_EQ(f.Feed(""), "");
  // An empty chunk must leave the held ESC pending, or the ] that comes next would not start an
  // OSC.
  EXPECT_TRUE(f.escPending);
  EXPECT_EQ(f.Feed("]0;abc"), "");
  EXPECT_TRUE(f.inOSC);
  EXPECT_EQ(f.body, "0;abc");
  // Without the reset, "plain" below would join the open body and not come out.
  f.reset();
  EXPECT_FALSE(f.inOSC);
  EXPECT_TRUE(f.body.empty());
  EXPECT_EQ(f.Feed("plain"), "plain");
}

TEST(OscFilter, BodyOfExactlyTheLimitIsKept) {
  oscFilter f;
  std::string body(oscFilter::kMaxBody, 'q');
  EXPECT_EQ(f.Feed("\x1b]" + body + "\x1b\\"), "\x1b]" + body + "\x1b\\");
}

}  // namespace
