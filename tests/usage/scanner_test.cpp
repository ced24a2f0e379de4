#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "usage/line_skim.hpp"
#include "usage/scanner.hpp"
#include "usage_test_support.hpp"
#include "util/json.hpp"

namespace usage {
namespace {

using namespace usage_test;

fileAgg scanFile(std::string_view provider, const std::string& path, ScanResult* res = nullptr) {
  auto sc = newUsageScanner(provider, path);
  ScanResult r = scanUsageFileFrom(path, 0, *sc, false);
  if (res) *res = r;
  return sc->finalize(path, 42, fileSize(path));
}

tokAgg claudeTok(int64_t in, int64_t out, int64_t cw, int64_t cr) {
  tokAgg t;
  t.Input = in;
  t.Output = out;
  t.CacheWrite = cw;
  t.CacheRead = cr;
  return t;
}

TEST(ClaudeScan, CountsEachMessageOnceAndSkipsWhatIsNotUsage) {
  const std::string path = fixture("claude_session.jsonl");
  fileAgg a = scanFile("claude", path);
  EXPECT_EQ(a.Provider, "claude");
  EXPECT_EQ(a.SessionID, "claude_session");
  EXPECT_EQ(a.Label, "Build repair");  // the last title wins over the prompt
  EXPECT_EQ(a.Responses, 2);
  EXPECT_EQ(a.MainResp, 1);
  EXPECT_EQ(a.SideResp, 1);
  EXPECT_TRUE(a.CostKnown);
  EXPECT_EQ(a.Cwd, "/home/u/proj");
  EXPECT_EQ(a.GitBranch, "main");
  EXPECT_EQ(a.Version, "2.1.0");
  EXPECT_EQ(a.Model, "claude-opus-4-8");
  ASSERT_EQ(a.Models.size(), 2u);  // "<synthetic>" adds nothing
  EXPECT_EQ(a.Models.at("claude-opus-4-8"), claudeTok(10, 20, 300, 4000));
  EXPECT_EQ(a.Models.at("claude-haiku-4-5"), claudeTok(1, 2, 3, 4));
  EXPECT_EQ(a.ModelResp.at("claude-opus-4-8"), 1);
  EXPECT_EQ(a.Daily.at("2026-06-25").at("claude-opus-4-8"), claudeTok(10, 20, 300, 4000));
  EXPECT_EQ(a.Daily.at("2026-06-26").at("claude-haiku-4-5"), claudeTok(1, 2, 3, 4));
  EXPECT_EQ(isoText(a.First), "2026-06-25T09:59:00Z");
  EXPECT_EQ(isoText(a.Last), "2026-06-26T00:00:03Z");
  EXPECT_EQ(a.MTime, 42);
}

TEST(ClaudeScan, LabelIsTheFirstRealMainThreadPrompt) {
  auto sc = newClaudeScan("/x/s.jsonl");
  EXPECT_TRUE(sc->feed(R"({"type":"user","isSidechain":true,"message":{"content":"side"}})"));
  EXPECT_TRUE(sc->feed(R"({"type":"user","message":{"content":"<system-reminder>x"}})"));
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word  ";  // 240 bytes with doubled spaces
  EXPECT_TRUE(sc->feed(R"({"type":"user","message":{"content":")" + words + R"("}})"));
  EXPECT_TRUE(sc->feed(R"({"type":"user","message":{"content":"later prompt"}})"));
  fileAgg a = sc->finalize("/x/s.jsonl", 0, 0);
  EXPECT_EQ(a.Label.size(), 80u);
  EXPECT_EQ(a.Label.substr(0, 15), "word word word ");
  EXPECT_EQ(a.Label.find("  "), std::string::npos);
}

TEST(ClaudeScan, RejectsLinesWithWrongTypesOrImpossibleCounts) {
  const char* rejected[] = {
      "not json",
      R"([1,2])",
      R"({"type":7})",
      R"({"type":"assistant","isSidechain":"yes"})",
      R"({"type":"assistant","message":{"id":"m","model":"x","usage":{"input_tokens":-1}}})",
      R"({"type":"assistant","message":{"id":"m","model":"x","usage":{"input_tokens":1.5}}})",
      R"({"type":"assistant","message":{"id":"m","model":"x","usage":{"output_tokens":9223372036854775808}}})",
      R"({"type":"assistant","message":{"id":"m","model":"x","usage":"lots"}})",
      R"({"type":"assistant","message":{"id":"m","model":"x","usage":{"input_tokens":007}}})",
      // A control character must be escaped inside a string.
      "{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"model\":\"x\",\"content\":\"a\tb\",\"usage\":{\"input_"
      "tokens\":1}}}",
  };
  for (const char* line : rejected) {
    // Before and after the first prompt (a message is walked first once it
    // is known).
    for (const bool prompted : {false, true}) {
      auto sc = newClaudeScan("/x/s.jsonl");
      if (prompted) { ASSERT_TRUE(sc->feed(R"({"type":"user","message":{"content":"hi"}})")); }
      EXPECT_FALSE(sc->feed(line)) << line;
      EXPECT_EQ(sc->finalize("/x/s.jsonl", 0, 0).Responses, 0) << line;
    }
  }
  auto sc = newClaudeScan("/x/s.jsonl");
  EXPECT_TRUE(sc->feed(R"({"type":"assistant","cwd":null,"message":{"id":"m","model":"x","content":5,)"
                       R"("usage":{"input_tokens":9223372036854775807,"output_tokens":null}}})"));
  EXPECT_TRUE(sc->feed(R"({"type":"assistant","message":{"id":"m2","model":"x","usage":{"input_tokens":5}}})"));
  // Sums stop at the largest count instead of wrapping.
  EXPECT_EQ(sc->finalize("/x/s.jsonl", 0, 0).Models.at("x").Input, INT64_MAX);
}

// Lines without a usage block are walked, not parsed: they must still
// widen the span by their own top-level timestamp only, name the session,
// and be rejected exactly when the parse rejects them.
TEST(ClaudeScan, LinesWithoutUsageWidenTheSpanAndNameTheSession) {
  const std::string tool(3000, 'x');
  const struct {
    std::string line;
    bool understood;
  } lines[] = {
      {R"({"type":"user","timestamp":"2026-06-25T10:00:00Z","message":{"role":"user","content":"fix it"}})", true},
      // Timestamps below the top level are not the line's.
      {R"({"type":"file-history-snapshot","snapshot":{"timestamp":"2020-01-01T00:00:00Z","files":[{}]}})", true},
      {R"({"type":"assistant","timestamp":"2026-06-25T10:00:05Z","message":{"id":"m1","model":"claude-x",)"
       R"("content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":3,"output_tokens":4}}})",
       true},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"a \"timestamp\":\"2031-01-01T00:00:00Z\" )" +
           tool + R"("}]},"timestamp":"2026-06-25T10:00:09Z","toolUseResult":{"timestamp":"2032-01-01T00:00:00Z"}})",
       true},
      {R"({"type":"ai\u002dtitle","aiTitle":"Escaped title"})", true},
      // Wrong types and text that is not UTF-8 reject the line: its time
      // does not count.
      {R"({"type":"user","cwd":5,"timestamp":"2040-01-01T00:00:00Z"})", false},
      {R"({"type":"user","message":{"id":7},"timestamp":"2041-01-01T00:00:00Z"})", false},
      {"{\"type\":\"user\",\"timestamp\":\"2042-01-01T00:00:00Z\",\"x\":\"\xff\"}", false},
      {"{\"type\":\"user\",\"timestamp\":\"2044-01-01T00:00:00Z\",\"x\":\"\x01\"}", false},
      {R"({"type":"user","timestamp":"2043-01-01T00:00:00Z")", false},
  };
  auto sc = newClaudeScan("/x/s.jsonl");
  for (const auto& [line, understood] : lines) EXPECT_EQ(sc->feed(line + "\n"), understood) << line;
  fileAgg a = sc->finalize("/x/s.jsonl", 0, 0);
  EXPECT_EQ(isoText(a.First), "2026-06-25T10:00:00Z");
  EXPECT_EQ(isoText(a.Last), "2026-06-25T10:00:09Z");
  EXPECT_EQ(a.Label, "Escaped title");
  EXPECT_EQ(a.Responses, 1);
  EXPECT_EQ(a.Models.at("claude-x"), claudeTok(3, 4, 0, 0));
}

// Responses, and lines without usage, are walked rather than parsed: every
// line must count (or be rejected) exactly as the parse does it. Each line
// goes to one scanner as it is and to another behind a tab (which the walk
// leaves to the parse), before and after the first prompt is known.
TEST(ClaudeScan, WalkedLinesCountAsParsedOnes) {
  const std::string head = R"({"type":"assistant","timestamp":"2026-06-25T10:00:0)";
  const std::vector<std::string> lines = {
      head +
          R"(1Z","cwd":"/w","gitBranch":"main","version":"2.1.3","requestId":"r1","isSidechain":false,)"
          R"("message":{"id":"m1","type":"message","model":"claude-a","content":[{"type":"text","text":"a \"q\" \\ b"}],)"
          R"("stop_reason":null,"usage":{"input_tokens":5,"cache_creation_input_tokens":0,)"
          R"("cache_read_input_tokens":9223372036854775807,"output_tokens":7,"service_tier":"standard",)"
          R"("server_tool_use":{"web_search_requests":0,"x":[1,{"y":null}]}}}})",
      // The same message again counts once.
      head + R"(2Z","message":{"id":"m1","model":"claude-a","usage":{"input_tokens":5}}})",
      // Names given twice: the last that is not null counts, and counts of
      // two usage blocks are merged.
      head + R"(3Z","message":{"id":"m2","model":"claude-b","model":null,"usage":{"input_tokens":1},)"
             R"("usage":{"output_tokens":2,"input_tokens":null}},"isSidechain":true,"isSidechain":null})",
      // Spaces between the tokens; an escaped id; a count of zero.
      " { \"type\" : \"assistant\" , \"timestamp\" : \"2026-06-25T10:00:04Z\" , \"message\" : { \"id\" : "
      "\"m\\u0033\" , \"model\" : \"claude-a\" , \"usage\" : { \"input_tokens\" : 0 , \"output_tokens\" : 1 } } } ",
      // Without usage, without an id, a synthetic model, usage null, message null.
      head + R"(5Z","message":{"id":"m4","model":"claude-a","content":"x"}})",
      head + R"(6Z","message":{"model":"claude-a","usage":{"input_tokens":3}}})",
      head + R"(7Z","message":{"id":"m5","model":"<synthetic>","usage":{"input_tokens":3}}})",
      head + R"(8Z","message":{"id":"m6","model":"claude-a","usage":null}})",
      head + R"(9Z","message":null,"type":null})",
      // Counts the parse judges: a sign, leading zeros, fractions,
      // exponents, past the 64-bit range, texts; other wrong types.
      R"({"type":"assistant","message":{"id":"n1","model":"claude-a","usage":{"input_tokens":-0}}})",
      R"({"type":"assistant","message":{"id":"n2","model":"claude-a","usage":{"input_tokens":01}}})",
      R"({"type":"assistant","message":{"id":"n3","model":"claude-a","usage":{"input_tokens":1.0}}})",
      R"({"type":"assistant","message":{"id":"n4","model":"claude-a","usage":{"input_tokens":1e3}}})",
      R"({"type":"assistant","message":{"id":"n5","model":"claude-a","usage":{"output_tokens":9223372036854775808}}})",
      R"({"type":"assistant","message":{"id":"n6","model":"claude-a","usage":{"output_tokens":"5"}}})",
      R"({"type":"assistant","message":{"id":"n7","model":"claude-a","usage":[5]}})",
      R"({"type":"assistant","message":{"id":8,"model":"claude-a","usage":{"output_tokens":5}}})",
      R"({"type":"assistant","message":"m","timestamp":"2030-01-01T00:00:00Z"})",
      R"({"type":"assistant","isSidechain":1,"message":{"id":"n9","model":"claude-a","usage":{}}})",
      R"({"type":"assistant","message":{"id":"n10","model":"claude-a","usage":{"input_tokens":1}},"x":tru})",
      R"({"type":"assistant","message":{"id":"n11","model":"claude-a","usage":{"input_tokens":1})",
      // Lines without usage: a sub-agent's prompt, a prompt in a malformed
      // content (rejected only while a prompt is wanted), prompts that name
      // the session or not.
      R"({"type":"user","isSidechain":true,"timestamp":"2026-06-24T10:00:00Z","message":{"content":"side"}})",
      R"({"type":"user","timestamp":"2026-06-23T10:00:00Z","message":{"content":x}})",
      R"({"type":"user","isSidechain":true,"timestamp":"2026-06-20T10:00:00Z","message":{"content":x}})",
      head + R"(9Z","message":{"id":"m7","model":"claude-a","content":x,"usage":{"input_tokens":3}}})",
      R"({"type":"user","timestamp":"2026-06-22T10:00:00Z","message":{"role":"user","content":null}})",
      R"({"type":"user","timestamp":"2026-06-21T10:00:00Z","message":{"content":[{"type":"text","text":"hi"}]}})",
      R"({"type":"user","message":{"content":"later"},"timestamp":"2026-06-27T10:00:00Z"})",
  };
  for (const bool prompted : {false, true}) {
    SCOPED_TRACE(prompted ? "after the first prompt" : "before the first prompt");
    auto parsed = newClaudeScan("/x/s.jsonl");
    auto walked = newClaudeScan("/x/s.jsonl");
    if (prompted) {
      ASSERT_TRUE(walked->feed(R"({"type":"user","message":{"content":"the prompt"}})"));
      ASSERT_TRUE(parsed->feed(R"({"type":"user","message":{"content":"the prompt"}})"));
    }
    for (const std::string& line : lines)
      EXPECT_EQ(walked->feed(line + "\n"), parsed->feed("\t" + line + "\n")) << line;
    fileAgg p = parsed->finalize("/x/s.jsonl", 0, 0), w = walked->finalize("/x/s.jsonl", 0, 0);
    EXPECT_EQ(w, p);
    // m1 to m3, n1 and n10: the parse reads "-0" as a count, and does not
    // look into a member it skips (m7's content too, once it is not read).
    EXPECT_EQ(p.Responses, prompted ? 6 : 5);
    EXPECT_EQ(p.SideResp, 1);
    EXPECT_EQ(p.Cwd, "/w");
    EXPECT_EQ(p.Models.at("claude-b"), claudeTok(1, 2, 0, 0));
    EXPECT_EQ(p.Label, prompted ? "the prompt" : "hi");
    EXPECT_EQ(isoText(p.First), prompted ? "2026-06-20T10:00:00Z" : "2026-06-21T10:00:00Z");
    EXPECT_EQ(isoText(p.Last), "2026-06-27T10:00:00Z");
  }
}

// The totals sit under "total_token_usage" and the envelope type may be
// escaped: neither may be mistaken for a line without usage.
TEST(CodexScan, TotalsAreFoundWhateverTheLineSpells) {
  auto sc = newCodexScan();
  EXPECT_TRUE(sc->feed(R"({"type":"response_item","payload":{"type":"function_call_output",)"
                       R"("output":"{\"type\":\"event_msg\",\"usage\":1}"}})"));
  EXPECT_TRUE(sc->feed(R"({"timestamp":"2026-06-26T00:00:00Z","type":"event\u005fmsg","payload":{"type":)"
                       R"("token_count","info":{"total_token_usage":{"input_tokens":7,"output_tokens":2}}}})"));
  fileAgg a = sc->finalize("/s/rollout-1.jsonl", 0, 0);
  EXPECT_EQ(a.Responses, 1);
  EXPECT_EQ(a.Models.at("unknown(openai)").Input, 7);
  EXPECT_EQ(a.Models.at("unknown(openai)").Output, 2);
}

TEST(CodexScan, OnlyTheLastTotalsCountAndTheDayIsInTheWrittenOffset) {
  fileAgg a = scanFile("codex", fixture("codex_session.jsonl"));
  EXPECT_EQ(a.SessionID, "0199-abc");
  EXPECT_EQ(a.Cwd, "/home/u/api");
  EXPECT_EQ(a.Model, "gpt-5.5-codex");
  EXPECT_EQ(a.Label, "Add a login endpoint");
  EXPECT_FALSE(a.Local);
  EXPECT_TRUE(a.CostKnown);
  EXPECT_EQ(a.Responses, 1);
  tokAgg want;
  want.Input = 3000;
  want.CachedInput = 1000;
  want.Output = 200;
  want.Reasoning = 40;
  want.Total = 3200;
  EXPECT_EQ(a.Models.at("gpt-5.5-codex"), want);
  // 2026-06-26T00:30+02:00 is still the 25th in UTC; the day is the written one.
  ASSERT_EQ(a.Daily.size(), 1u);
  EXPECT_EQ(a.Daily.at("2026-06-26").at("gpt-5.5-codex"), want);
  EXPECT_EQ(isoText(a.First), "2026-06-26T00:30:00+02:00");
}

TEST(CodexScan, WithoutTokenCountsNoCostAndLocalModels) {
  auto sc = newCodexScan();
  EXPECT_TRUE(sc->feed(R"({"type":"turn_context","payload":{"model":"Qwen3-Coder-30B"}})"));
  EXPECT_TRUE(sc->feed(R"({"type":"event_msg","payload":"not an object"})"));
  EXPECT_FALSE(sc->feed(R"({"type":["event_msg"]})"));
  fileAgg a = sc->finalize("/s/rollout-1.jsonl", 0, 0);
  EXPECT_TRUE(a.Local);
  EXPECT_FALSE(a.CostKnown);
  EXPECT_EQ(a.Responses, 0);
  EXPECT_TRUE(a.Models.empty());
  EXPECT_EQ(a.SessionID, "rollout-1");
  EXPECT_EQ(a.Label, "rollout-1");

  auto unknown = newCodexScan();
  EXPECT_TRUE(unknown->feed(
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":5}}}})"));
  fileAgg b = unknown->finalize("/s/r.jsonl", 0, 0);
  EXPECT_EQ(b.Model, "unknown(openai)");
  EXPECT_EQ(b.Daily.begin()->first, "0001-01-01");
}

TEST(GeminiScan, ARewrittenMessageCountsOnceWithItsLastNumbers) {
  fileAgg a = scanFile("gemini", fixture("gemini_session.jsonl"));
  EXPECT_EQ(a.SessionID, "gem-1");
  EXPECT_EQ(a.Label, "Summarise the logs");
  EXPECT_FALSE(a.CostKnown);
  EXPECT_EQ(a.Responses, 2);
  EXPECT_EQ(a.Model, "gemini-2.5-pro");
  const tokAgg& pro = a.Models.at("gemini-2.5-pro");
  EXPECT_EQ(pro.OutputGen, 70);
  EXPECT_EQ(pro.Thoughts, 5);
  EXPECT_EQ(pro.ContextPeak, 5075);
  EXPECT_EQ(pro.Input, 0);  // context snapshots are never added
  EXPECT_EQ(a.Models.at("gemini").OutputGen, 7);
  EXPECT_EQ(a.ModelResp.at("gemini-2.5-pro"), 1);
  EXPECT_EQ(a.Daily.at("2026-06-27").at("gemini").ContextPeak, 9007);
  EXPECT_EQ(isoText(a.First), "2026-06-26T08:00:06Z");
  EXPECT_EQ(isoText(a.Last), "2026-06-27T09:00:00Z");
}

TEST(ScanFrom, AnUnfinishedLastLineCountsNowButStaysBeyondTheOffset) {
  TempDir d;
  const std::string path = d / "s.jsonl";
  const std::string first =
      R"({"type":"assistant","timestamp":"2026-06-26T01:00:00Z","message":{"id":"a","model":"m","usage":{"output_tokens":1}}})"
      "\n";
  const std::string partial = R"({"type":"assistant","message":{"id":"b","model":"m","usage":{"output_tokens":2}}})";
  writeAll(path, first + "   \n" + partial);
  ScanResult r;
  fileAgg a = scanFile("claude", path, &r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.offset, (int64_t)(first.size() + 4));
  EXPECT_EQ(a.Models.at("m").Output, 3);

  // A strict scan fails on a rejected complete line, not on a missing file in
  // a plain one.
  appendAll(path, "\nbroken\n");
  auto sc = newClaudeScan(path);
  EXPECT_FALSE(scanUsageFileFrom(path, 0, *sc, true).ok);
  auto plain = newClaudeScan(path);
  EXPECT_TRUE(scanUsageFileFrom(d / "missing", 0, *plain, false).ok);
  EXPECT_FALSE(scanUsageFileFrom(d / "missing", 0, *plain, true).ok);
}

TEST(ScanFrom, LinesLongerThanTheReadBuffer) {
  TempDir d;
  const std::string path = d / "long.jsonl";
  std::string big(3u << 20, 'x');
  writeAll(path, R"({"type":"user","toolUseResult":")" + big +
                     R"("}
{"type":"assistant","message":{"id":"a","model":"m","usage":{"input_tokens":7}}})"
                     "\n");
  ScanResult r;
  fileAgg a = scanFile("claude", path, &r);
  EXPECT_EQ(r.offset, fileSize(path));
  EXPECT_EQ(a.Models.at("m").Input, 7);

  // A byte that is no UTF-8, or a control character, early in a long line
  // still rejects it (its time does not count), and the next line is its
  // own.
  for (const char* bad : {"\xff", "\x01"}) {
    std::string text = R"({"type":"user","timestamp":"2040-01-01T00:00:00Z","x":")" + std::string(bad) + big + "\"}\n";
    text += R"({"type":"user","timestamp":"2026-06-25T10:00:00Z"})"
            "\n";
    writeAll(path, text);
    auto sc = newClaudeScan(path);
    ASSERT_TRUE(sc->feed(R"({"type":"user","message":{"content":"a prompt"}})"));
    EXPECT_TRUE(scanUsageFileFrom(path, 0, *sc, false).ok);
    const fileAgg b = sc->finalize(path, 0, 0);
    EXPECT_EQ(isoText(b.First), "2026-06-25T10:00:00Z") << int(bad[0]);
    EXPECT_EQ(isoText(b.Last), "2026-06-25T10:00:00Z") << int(bad[0]);
  }
}

// The reader finds each line's end, its first control character and
// whether it holds bytes beyond ASCII in one pass: a line with a control
// character or a byte that is no UTF-8 anywhere, wherever it falls against
// the blocks of that pass and the reads, is rejected, and never its
// neighbours.
// Lines of many lengths, so that the unfinished line a read leaves behind
// takes every offset against the buffer's cache lines and its end, and
// sizes just under, at and over the buffer: every line is read whole, once.
TEST(ScanFrom, LinesOfManyLengthsAcrossTheReadsAreReadWhole) {
  TempDir d;
  const std::string path = d / "lengths.jsonl";
  std::string text;
  int64_t want = 0;
  std::vector<size_t> pads;
  for (size_t i = 0; i < 300; ++i) pads.push_back(i * 7919 % 9000);
  for (size_t near : {size_t{65536}, size_t{131072}})
    for (size_t pad = near - 200; pad < near + 100; pad += 37) pads.push_back(pad);
  for (size_t i = 0; i < pads.size(); ++i) {
    text += R"({"type":"assistant","message":{"id":"m)" + std::to_string(i) +
            R"(","model":"m","usage":{"input_tokens":)" + std::to_string(i + 1) + R"(}},"pad":")" +
            std::string(pads[i], 'x') + "\"}\n";
    want += (int64_t)i + 1;
  }
  writeAll(path, text);
  ScanResult r;
  fileAgg a = scanFile("claude", path, &r);
  EXPECT_EQ(r.offset, fileSize(path));
  EXPECT_EQ(a.Responses, (int64_t)pads.size());
  EXPECT_EQ(a.Models.at("m").Input, want);
}

TEST(ScanFrom, EachLineIsJudgedByItsOwnBytes) {
  TempDir d;
  const std::string path = d / "bytes.jsonl";
  const char* bad[] = {"\x01", "\t", "\x1f", "\xff", "\xc3(", "\r"};
  auto line = [](int id, const std::string& content, int tokens) {
    return R"({"type":"assistant","timestamp":"2026-06-25T10:00:00Z","message":{"id":"m)" + std::to_string(id) +
           R"(","model":"m","content":")" + content + R"(","usage":{"input_tokens":)" + std::to_string(tokens) + "}}}";
  };
  std::string text;
  int id = 0, good = 0;
  // Long enough to span several reads.
  for (size_t pad = 0; text.size() < (600u << 10); pad = (pad + 7) % 300) {
    const std::string x(pad, 'x');
    // Good lines, one with text beyond ASCII, one with a blank after it.
    text += line(id++, x + "\xc3\xa9", 1) + "\n";
    text += line(id++, x, 1) + "\r\n";
    good += 2;
    // A bad byte early, in the middle, or in the last block before the
    // newline of its line.
    const std::string b = bad[id % std::size(bad)];
    for (const std::string& content : {b + x, x + b + x, x + b}) text += line(id++, content, 1000000) + "\n";
  }
  writeAll(path, text);
  ScanResult r;
  const fileAgg a = scanFile("claude", path, &r);
  EXPECT_EQ(r.offset, (int64_t)text.size());
  EXPECT_EQ(a.Responses, good);
  EXPECT_EQ(a.Models.at("m").Input, good);
}

// A Claude scanner's state is written by hand: it must be the text the JSON
// encoder gives for it (keys in order, texts escaped alike), whatever its
// ids, title and prompt hold.
TEST(ScannerState, ClaudeStateIsTheEncodersText) {
  auto sc = newClaudeScan("/x/s.jsonl");
  ASSERT_TRUE(sc->feed(R"({"type":"user","message":{"content":"fix <b> & \u2028 \"q\""}})"));
  ASSERT_TRUE(sc->feed(R"({"type":"ai-title","aiTitle":"caf\u00e9 \\ t\u0001"})"));
  for (const char* id : {"msg_b", "msg_a", "m\\u00e9", "<id>&", "q\\\"", "\\u2029", "Z", "~"})
    ASSERT_TRUE(sc->feed(std::string(R"({"type":"assistant","message":{"id":")") + id +
                         R"(","model":"claude-x","usage":{"input_tokens":1}}})"))
        << id;
  const std::optional<std::string> st = sc->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, util::jsonEncode(util::jsonParse(*st)));
  // Ids in byte order, each escaped as a text.
  EXPECT_NE(st->find(R"("seen":{"\u003cid\u003e\u0026":true,"Z":true,"msg_a":true,"msg_b":true,"mé":true,)"),
            std::string::npos)
      << *st;
}

TEST(ScannerState, GeminiStateIsTheEncodersText) {
  auto sc = newGeminiScan();
  ASSERT_TRUE(sc->loadState(
      R"({"sessionId":"s\u00e9","firstPrompt":"fix <b> & \"q\"","order":["b","a\\","<m>"],"dedup":{)"
      R"("b":{"id":"b","type":"gemini","model":"gemini-x","timestamp":"2026-06-25T10:00:00Z",)"
      R"("tokens":{"total":9,"input":-1,"output":3,"cached":9223372036854775807}},)"
      R"("a\\":{"id":"a\\","kind":"k\u0001","type":"gemini","tokens":{}},"<m>":{"id":"<m>","tokens":null}}})"));
  ASSERT_TRUE(sc->feed(
      R"({"id":"c","type":"gemini","model":"gemini-y","timestamp":"2026-06-26T10:00:00Z","tokens":{"output":1}})"));
  const std::optional<std::string> st = sc->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, util::jsonEncode(util::jsonParse(*st)));
  EXPECT_NE(st->find(R"("order":["b","a\\","\u003cm\u003e","c"])"), std::string::npos) << *st;
  EXPECT_NE(st->find(R"("tokens":{"cached":9223372036854775807,"input":-1,"output":3,"thoughts":0,"total":9})"),
            std::string::npos)
      << *st;
  auto empty = newGeminiScan();
  EXPECT_EQ(empty->state(), util::jsonEncode(util::jsonParse(*empty->state())));
}

TEST(ScannerState, RoundTripsAndChecksValidity) {
  for (const char* provider : {"claude", "codex", "gemini"}) {
    std::string path = fixture(std::string(provider) + "_session.jsonl");
    auto sc = newUsageScanner(provider, path);
    scanUsageFileFrom(path, 0, *sc, false);
    auto st = sc->state();
    ASSERT_TRUE(st) << provider;
    auto back = newUsageScanner(provider, path);
    ASSERT_TRUE(back->loadState(*st)) << provider;
    EXPECT_TRUE(back->valid()) << provider;
    EXPECT_EQ(back->state(), st) << provider;
    EXPECT_EQ(back->finalize(path, 1, 2), sc->finalize(path, 1, 2)) << provider;
  }
  auto claude = newClaudeScan("/p.jsonl");
  ASSERT_TRUE(claude->loadState(R"({"seen":{}})"));
  EXPECT_FALSE(claude->valid());
  auto gemini = newGeminiScan();
  ASSERT_TRUE(gemini->loadState(R"({"order":["a"],"dedup":{}})"));
  EXPECT_FALSE(gemini->valid());
  EXPECT_FALSE(gemini->loadState("[]"));
}

// A state loaded into a scanner that already counted replaces those counts:
// what it counts next adds to the loaded totals, per model and per day.
TEST(ScannerState, CountsAfterALoadedStateAddToItsTotals) {
  auto response = [](const std::string& id, int output) {
    return R"({"type":"assistant","timestamp":"2026-06-25T10:00:00Z","message":{"id":")" + id +
           R"(","model":"claude-x","usage":{"output_tokens":)" + std::to_string(output) + "}}}\n";
  };
  auto saved = newClaudeScan("/x/s.jsonl");
  ASSERT_TRUE(saved->feed(response("m2", 20)));
  const std::optional<std::string> st = saved->state();
  ASSERT_TRUE(st);
  auto sc = newClaudeScan("/x/s.jsonl");
  ASSERT_TRUE(sc->feed(response("m1", 1)));
  ASSERT_TRUE(sc->loadState(*st));
  ASSERT_TRUE(sc->feed(response("m3", 300)));
  const fileAgg a = sc->finalize("/x/s.jsonl", 0, 0);
  EXPECT_EQ(a.Models.at("claude-x"), claudeTok(0, 320, 0, 0));
  EXPECT_EQ(a.ModelResp.at("claude-x"), 2);
  EXPECT_EQ(a.Daily.at("2026-06-25").at("claude-x"), claudeTok(0, 320, 0, 0));
}

// The walk looks at strings many bytes at a time: a run of backslashes that
// meets a quote must still pair up from its first backslash wherever the
// run (as long as a block or more), the quote or the end falls against
// those blocks.
TEST(LineSkim, BackslashRunsBeforeAQuoteAtEveryOffset) {
  for (const bool wide : {false, true}) {
#if defined(__x86_64__)
    if (wide && !__builtin_cpu_supports("avx2")) continue;
#endif
    auto stringEnd = [wide](std::string_view s, size_t i) { return skim::stringEndOn(s, i, wide); };
    SCOPED_TRACE(wide ? "32 bytes at a time" : "16 bytes at a time");
    for (size_t lead = 0; lead < 140; ++lead)
      for (size_t run : {0, 1, 2, 3, 4, 5, 63, 64, 65, 66, 127, 128, 129}) {
        // "xxx\\...\"tail" with the run of backslashes after `lead` bytes.
        const std::string head = "\"" + std::string(lead, 'x') + std::string(run, '\\') + "\"";
        const std::string tail = std::string(lead % 70, 'y') + "\"";
        const std::string s = head + tail + std::string(20, ' ');
        const size_t want = run % 2 == 0 ? head.size() : head.size() + tail.size();
        EXPECT_EQ(stringEnd(s, 0), want) << "lead " << lead << ", run " << run;
        // The same through the look at a string's first bytes.
        EXPECT_EQ(skim::stringEnd(s, 0), want) << "lead " << lead << ", run " << run;
        // Without the closing quote an escaped quote never ends the string.
        if (run % 2 == 1) {
          EXPECT_EQ(stringEnd(head, 0), std::string_view::npos) << "lead " << lead << ", run " << run;
        }
      }
    EXPECT_EQ(stringEnd("\"" + std::string(200, 'z') + "\\", 0), std::string_view::npos);
  }
}

// Strings dense with quotes and backslashes, where runs, escaped quotes
// and the end fall anywhere against the blocks (and in the tail after them):
// every way of finding the end agrees with walking the bytes one by one.
TEST(LineSkim, StringEndsAgreeWithAByteWalk) {
  auto byteWalk = [](std::string_view s) {
    for (size_t j = 1; j < s.size(); ++j) {
      if (s[j] == '"') return j + 1;
      if (s[j] == '\\') ++j;
    }
    return std::string_view::npos;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Mostly plain bytes, or mostly backslashes, with quotes among them.
    const unsigned slashShare = round % 3 == 0 ? 70 : 8, quoteShare = round % 5 == 0 ? 1 : 4;
    std::string s = "\"";
    const size_t size = rng() % 300;
    for (size_t k = 0; k < size; ++k) {
      const unsigned roll = rng() % 100;
      s += roll < slashShare ? '\\' : roll < slashShare + quoteShare ? '"' : 'x';
    }
    const size_t want = byteWalk(s);
    s.append(20, ' ');  // not part of the text: the end is sought within `text`
    const std::string_view text(s.data(), s.size() - 20);
    for (const bool wide : {false, true}) {
#if defined(__x86_64__)
      if (wide && !__builtin_cpu_supports("avx2")) continue;
#endif
      ASSERT_EQ(skim::stringEndOn(text, 0, wide), want) << text;
    }
    ASSERT_EQ(skim::stringEnd(text, 0), want) << text;
  }
}

// Control characters and bytes beyond ASCII are found wherever they fall
// against the blocks the pass reads.
TEST(LineSkim, ByteKindsAtEveryOffset) {
  for (size_t size : {1, 15, 16, 31, 32, 33, 64, 100}) {
    EXPECT_FALSE(skim::byteKinds(std::string(size, 'a')).control);
    EXPECT_FALSE(skim::byteKinds(std::string(size, '~')).nonAscii);
    for (size_t at = 0; at < size; ++at)
      for (const char c : {'\x00', '\x1f', '\n', '\x80', '\xff'}) {
        std::string s(size, ' ');
        s[at] = c;
        const skim::ByteKinds k = skim::byteKinds(s);
        EXPECT_EQ(k.control, (unsigned char)c < 0x20) << size << " " << at << " " << int(c);
        EXPECT_EQ(k.nonAscii, (unsigned char)c > 0x7f) << size << " " << at << " " << int(c);
#if defined(__x86_64__)
        size_t j = 0;
        const skim::ByteKinds narrow = skim::byteKindsNarrow(s.data(), s.size(), j);
        if (at < j) {
          EXPECT_EQ(narrow.control, k.control) << size << " " << at;
          EXPECT_EQ(narrow.nonAscii, k.nonAscii) << size << " " << at;
        }
#endif
      }
  }
}

// The pass that ends a line at its first control character finds it, and
// whether a byte before it lies beyond ASCII (not one after it, which is
// the next line's), wherever both fall against the blocks it reads.
TEST(LineSkim, FirstControlAtEveryOffset) {
  using Pass = size_t (*)(const char*, size_t, size_t, bool&);
  std::vector<std::pair<const char*, Pass>> passes = {{"a byte at a time", skim::firstControlTail}};
#if defined(__x86_64__)
  passes.push_back({"16 bytes at a time", skim::firstControlNarrow});
  if (__builtin_cpu_supports("avx2")) passes.push_back({"32 bytes at a time", skim::firstControlWide});
#endif
  for (const auto& [name, pass] : passes) {
    SCOPED_TRACE(name);
    for (size_t size : {1, 15, 16, 63, 64, 65, 127, 128, 200})
      for (size_t from : {0, 1, 17})
        for (size_t at = 0; at < size; ++at)
          for (const char c : {'\x00', '\x1f', '\n', '\x80', '\xff'})
            // A second byte beyond ASCII: none, first, just before or after,
            // or last.
            for (const size_t other : {size, size_t{0}, at - 1, at + 1, size - 1}) {
              if (from > size) continue;
              std::string s(size, 'a');
              if (other < size) s[other] = '\x80';
              s[at] = c;
              size_t want = size;
              bool wantNonAscii = false;
              for (size_t j = from; j < size && want == size; ++j) {
                if ((unsigned char)s[j] < 0x20) want = j;
                else wantNonAscii = wantNonAscii || (unsigned char)s[j] > 0x7f;
              }
              bool nonAscii = false;
              EXPECT_EQ(pass(s.data(), s.size(), from, nonAscii), want) << size << " " << from << " " << at;
              EXPECT_EQ(nonAscii, wantNonAscii) << size << " " << from << " " << at << " " << int(c) << " " << other;
            }
  }
}

TEST(CleanPrompt, Rules) {
  EXPECT_EQ(cleanPrompt("  \n"), "");
  EXPECT_EQ(cleanPrompt("<command-name>/clear</command-name>"), "");
  EXPECT_EQ(cleanPrompt("Caveat: the messages below"), "");
  EXPECT_EQ(cleanPrompt("<bash-input>ls</bash-input>"), "");
  EXPECT_EQ(cleanPrompt("  fix\t\tthe\n\nbug "), "fix the bug");
  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cleanPrompt(accents).size(), 80u);
  EXPECT_EQ(cleanPrompt("a" + accents).size(), 79u);
  EXPECT_EQ(extractTextContent(R"([{"type":"text","text":"a"},{"type":"tool_result"},{"type":"text","text":"b"}])"),
            "a b ");
  EXPECT_EQ(extractTextContent(R"({"text":"x"})"), "");
}

}  // namespace
}  // namespace usage
