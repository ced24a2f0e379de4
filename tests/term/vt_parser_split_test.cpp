// The parser reads common sequences and text runs in one go when a chunk
// holds them whole; it must hand over exactly what the byte-by-byte state
// machine does, wherever the input is split.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/vt_parser.hpp"
#include "util/utf8.hpp"

using namespace term;

namespace {

// Writes down every call the parser makes, text joined across runs.
struct Recorder {
  std::string log;
  void text(const std::string& t) {
    if (log.empty() || log.back() != '"') log += " \"";
    else log.pop_back();
    log += t + "\"";
  }
  void printAscii(const char* s, size_t n) { text(std::string(s, n)); }
  void printText(const char32_t* cps, size_t n, std::string_view utf8) {
    std::string t, encoded;
    for (size_t i = 0; i < n; i++) {
      // ASCII may come with other text or on its own; it reads the same.
      if (cps[i] < 0x80) t += char(cps[i]);
      else t += "<" + std::to_string(uint32_t(cps[i])) + ">";
      util::appendRune(encoded, cps[i]);
    }
    text(t);
    textRuns++;
    // The bytes handed over with the characters are exactly their UTF-8.
    if (!utf8.empty()) {
      rawRuns++;
      EXPECT_EQ(utf8, encoded);
    }
  }
  int rawRuns = 0, textRuns = 0;
  void execute(uint8_t c) { log += " x" + std::to_string(c); }
  void seq(const char* kind, const VtSeq& q, uint8_t f) {
    log += std::string(" ") + kind + "[";
    if (q.priv) log += q.priv;
    for (int i = 0; i < q.ninter; i++) log += char(q.inter[i]);
    log += "|";
    for (int i = 0; i < q.nparams; i++) log += std::to_string(q.params[i]) + (q.isSub(i) ? ":" : ",");
    log += "]" + std::string(1, char(f));
  }
  void escDispatch(const VtSeq& q, uint8_t f) { seq("esc", q, f); }
  void csiDispatch(const VtSeq& q, uint8_t f) { seq("csi", q, f); }
};

std::string parse(const std::string& in, const std::vector<size_t>& cuts) {
  VtParser p;
  Recorder r;
  size_t at = 0;
  for (size_t cut : cuts) {
    p.feed(in.data() + at, cut - at, r);
    at = cut;
  }
  p.feed(in.data() + at, in.size() - at, r);
  return r.log;
}

TEST(VtParserSplit, WholeChunksReadAsByteByByte) {
  std::string many;  // more parameters than a sequence keeps
  for (int i = 0; i < 40; i++) many += std::to_string(i) + ";";
  const std::vector<std::string> cases = {
      "\x1b[m\x1b[0m\x1b[1;31mred\x1b[38;5;208m\x1b[38;2;10;200;90m\x1b[38:2::1:2:3m\x1b[4:3m",
      "\x1b[;;m\x1b[;1m\x1b[1;m\x1b[::5m\x1b[H\x1b[12;40H\x1b[?1049h\x1b[?25l\x1b[>c\x1b[=5c\x1b[<1;2M",
      "\x1b[99999999999;1234567890123m\x1b[00007A\x1b[" + many + "m\x1b[" + many + "1:2:3:4m",
      "\x1b[1?2m\x1b[?1?2h\x1b[1 q\x1b[2\"q\x1b[!p\x1b[1$yok\x1b[1;2\x1b[3m\x1b[1\r2H\x1b[5\x18x\x1b[\x1a",
      "\x1b[1;2\x7fm\x1b[1\x1b[2J\x1b]0;title\x07\x1bP1$r\x1b\\\x1b(0q\x1b)B\x1b#8\x1b"
      "7\x1b"
      "8",
      "中文字符テスト한국어 😀 e\xcc\x81 \xe1\x80\x80\xec\xbf\xbf\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xe0\xa0\x80",
      "\xe4\xb8\xad\xe4\xb8\x41\xe4\xe4\xb8\xad\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80\xff\xe3\x81",
      // Overlong, surrogate and edge three-byte forms among good ones; a
      // four-byte form past the last code point and a cut one.
      "\xe4\xb8\xad\xe0\x9f\xbf\xe4\xb8\xad\xe0\xa0\x80\xed\x9f\xbf\xed\xbf\xbf\xee\x80\x80\xef\xbf\xbd"
      "\xf0\x9f\x98\x80\xf0\x8f\xbf\xbf\xf4\x8f\xbf\xbf\xf0\x9f\x98 \xe4\xb8\xad",
  };
  std::mt19937 rng(7);
  for (const std::string& in : cases) {
    std::string whole = parse(in, {});
    std::vector<size_t> every;
    for (size_t i = 1; i < in.size(); i++) every.push_back(i);
    EXPECT_EQ(parse(in, every), whole) << in;
    for (size_t cut = 1; cut < in.size(); cut++) EXPECT_EQ(parse(in, {cut}), whole) << in << " cut at " << cut;
    for (int round = 0; round < 20; round++) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < in.size(); i++)
        if (rng() % 5 == 0) cuts.push_back(i);
      EXPECT_EQ(parse(in, cuts), whole) << in;
    }
  }
}

// Text that came whole and well-formed is handed over with its bytes, so the
// screen can keep them as they are; text with a bad byte, or a character
// begun in the chunk before, comes without. A space or short word between
// two pieces of other text comes with them, a longer one on its own.
TEST(VtParserSplit, WellFormedTextComesWithItsBytes) {
  const struct {
    std::string in;
    std::vector<size_t> cuts;
    int textRuns, rawRuns;
  } cases[] = {
      {"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\xe4\xb8\xad e\xcc\x81", {}, 1, 1},
      {"\xe4\xb8\xad a_longer_word_here \xe4\xb8\xad"
       "16_chars_or_less\xe4\xb8\xad",
       {},
       2,
       2},
      {"\xe4\xb8\xad \xe4\xb8\xad \x1b[m", {}, 1, 1},  // the space before a sequence comes alone
      {"\xe4\xb8\xad\xff\xe6\x96\x87", {}, 1, 0},
      {"\xe4\xb8\xad\xe6\x96\x87", {4}, 2, 1},   // cut inside the second character
      {"\xe4\xb8\xad \xe6\x96\x87", {4}, 2, 2},  // cut between characters
  };
  for (const auto& c : cases) {
    VtParser p;
    Recorder r;
    size_t at = 0;
    for (size_t cut : c.cuts) {
      p.feed(c.in.data() + at, cut - at, r);
      at = cut;
    }
    p.feed(c.in.data() + at, c.in.size() - at, r);
    EXPECT_EQ(r.textRuns, c.textRuns) << r.log;
    EXPECT_EQ(r.rawRuns, c.rawRuns) << r.log;
  }
}

}  // namespace
