// The calls behind a tool turn, and card titles from a transcript.
#include <gtest/gtest.h>

#include "chat/titles.hpp"
#include "chat/tool_steps.hpp"
#include "transcript_fixture.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

using namespace chatfx;

namespace {
// Each call gets an assistant record of its own, so it takes exactly one line of the transcript
// and its line number is the seq the tests pass in; `id` is what a later toolResult refers to.
std::string call(const std::string& tool, const json& input, const std::string& id) {
  return claudeAssistant(json::array({toolUse(tool, input, id)}));
}

// One JSON object per line lets a single comparison check the order of the steps and also which
// keys are left out, such as "failed" on a call that succeeded.
std::string describe(const std::vector<chat::chatToolStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += util::jsonEncode(chat::toJSON(s)) + "\n";
  return out;
}
}  // namespace

TEST(ChatToolSteps, RunOfOneToolWithItsFailures) {
  TempDir d;
  std::string p = d / "t.jsonl";
  writeLines(p, {claudeUser("go"), call("Bash", {{"command", "ls"}}, "a"), toolResult("a", false),
                 call("Bash", {{"command", "make"}, {"title", "Build"}}, "b"), toolResult("b", true),
                 call("Bash", {{"command", "make test\nmore"}}, "c"), toolResult("c", false), assistantText("done"),
                 call("Bash", {{"command", "never"}}, "d")});
  auto run = chat::parseToolRun(p, 2, 200);
  EXPECT_EQ(run.error, "");
  // A command of several lines shows only its first, with " …" for the rest.
  EXPECT_EQ(describe(run.steps),
            "{\"name\":\"Bash\",\"detail\":\"ls\"}\n"
            "{\"name\":\"Bash\",\"detail\":\"make\",\"failed\":true,\"label\":\"Build\"}\n"
            "{\"name\":\"Bash\",\"detail\":\"make test …\"}\n");

  // Two calls in one record, then a result whose first block failed: the
  // last step of the list is marked.
  json two = json::array({toolUse("Read", {{"file_path", "/a"}}, "x"), toolUse("Read", {{"file_path", "/b"}}, "y")});
  json results = json::array({{{"type", "tool_result"}, {"tool_use_id", "x"}, {"is_error", true}},
                              {{"type", "tool_result"}, {"tool_use_id", "y"}}});
  writeLines(
      p, {claudeAssistant(two), json{{"type", "user"}, {"message", {{"role", "user"}, {"content", results}}}}.dump(),
          call("Grep", {{"pattern", "x"}}, "z"),
          claudeAssistant(json::array({{{"type", "tool_use"}, {"input", json::object()}}}))});
  run = chat::parseToolRun(p, 1, 200);
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_FALSE(run.steps[0].failed);
  EXPECT_TRUE(run.steps[1].failed);
  // A nameless call is named "tool" and does not end the run.
  run = chat::parseToolRun(p, 3, 200);
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[1].name, "tool");
}

TEST(ChatToolSteps, StartsNearItsSeqInALongFileAndCodexGivesNone) {
  TempDir d;
  std::string p = d / "t.jsonl";
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(claudeUser("q" + std::to_string(i)));
  lines.push_back(call("Edit", {{"file_path", "/x/y.cpp"}}, "e"));
  writeLines(p, lines);
  auto run = chat::parseToolRun(p, 1001, 200);
  ASSERT_EQ(run.steps.size(), 1u);
  EXPECT_EQ(run.steps[0].detail, "/x/y.cpp");

  // Here the call sits inside "payload" rather than in an assistant message, so it yields no
  // steps.
  writeLines(p, {json{{"type", "response_item"}, {"payload", {{"type", "function_call"}, {"name", "shell"}}}}.dump()});
  EXPECT_TRUE(chat::parseToolRun(p, 1, 200).steps.empty());
  auto missing = chat::parseToolRun(d / "none.jsonl", 1, 200);
  EXPECT_NE(missing.error, "");
}

TEST(ChatToolSteps, DetailCutsAtACharacterBoundary) {
  chat::recordToolInput in;
  in.isObject = true;
  std::string cmd = std::string(159, 'a') + "ş" + "tail";  // "ş" straddles byte 160
  in.command = cmd;
  std::string detail = chat::toolStepDetail(in);
  EXPECT_TRUE(util::validUTF8(detail));
  // The two bytes of "ş" are bytes 160 and 161, so a cut at 160 would split it; the cut moves back
  // to 159 and the ellipsis follows.
  EXPECT_EQ(detail, std::string(159, 'a') + "…");
  in.command = {};
  std::string desc(200, 'd');
  in.description = desc;
  // Labels have a shorter limit than details: 120 bytes of the 200 are kept.
  EXPECT_EQ(chat::toolStepLabel(in), std::string(120, 'd') + "…");
}

TEST(ChatTitles, GenericTitles) {
  // Surrounding spaces and letter case don't matter, and matching either name is enough; an empty
  // title is generic whatever the names are.
  EXPECT_TRUE(chat::chatGenericTitle("  Claude ", "claude-code", "claude"));
  EXPECT_TRUE(chat::chatGenericTitle("", "x", "y"));
  EXPECT_TRUE(chat::chatGenericTitle("My-Harness", "my-harness", ""));
  EXPECT_FALSE(chat::chatGenericTitle("Fix the login bug", "claude-code", "claude"));
}

TEST(ChatTitles, ShortenTitle) {
  EXPECT_EQ(chat::chatShortenTitle("<command-name>/clear</command-name>"), "");
  EXPECT_EQ(chat::chatShortenTitle("  fix   the\nbug  "), "fix the bug");
  std::string prompt =
      "Please refactor the transcript readers, so that pages only read the lines near them and nothing else";
  std::string t = chat::chatShortenTitle(prompt);
  // The first 42 characters end in "readers, so"; going back to the last space leaves "readers,",
  // and the comma goes too.
  EXPECT_EQ(t, "Please refactor the transcript readers…");  // cut at a space, comma dropped
  EXPECT_LE(util::runeCount(t), 43u);
  // With no space to cut at, the word is split after 42 characters, so the ellipsis makes 43, the
  // longest result.
  EXPECT_EQ(chat::chatShortenTitle(std::string(50, 'w')), std::string(42, 'w') + "…");
}

TEST(ChatTitles, TranscriptTitleIsCachedAndReadAgainOnlyWhileEmpty) {
  // The cache outlives a single test, so it is emptied before the sizes below are relied on.
  chat::chatTitleCacheClear();
  TempDir d;
  std::string p = d / "t.jsonl";
  // A role that isn't a string must be passed over without an error, and its content must not
  // become the title.
  json shaped{{"type", "user"}, {"message", {{"role", 5}, {"content", "wrong type"}}}};
  writeLines(p, {R"({"type":"summary"})", shaped.dump(), claudeUser("<command-name>/init</command-name>"),
                 claudeUser("Add a dark mode")});
  // The first user message with content decides, even when it shortens to "".
  EXPECT_EQ(chat::chatTranscriptTitle(p, 10), "");
  writeLines(p, {claudeUser("Add a dark mode")});
  EXPECT_EQ(chat::chatTranscriptTitle(p, 10), "");  // same size: cached empty
  // The size is the caller's argument, not measured here: going from 10 to 11 is what makes an
  // empty result be read again.
  EXPECT_EQ(chat::chatTranscriptTitle(p, 11), "Add a dark mode");
  writeLines(p, {claudeUser("Something else")});
  EXPECT_EQ(chat::chatTranscriptTitle(p, 99), "Add a dark mode");  // found titles stay

  // Codex rollouts keep the role inside "payload": no title.
  std::string c = d / "c.jsonl";
  writeLines(c,
             {json{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "user"}, {"content", "hi"}}}}
                  .dump()});
  EXPECT_EQ(chat::chatTranscriptTitle(c, 1), "");

  // A prompt after the first 64 KiB is not seen.
  std::string late = d / "late.jsonl";
  // The 70000 characters of the first line already pass 65536 bytes, so the prompt starts beyond
  // the part that is read.
  writeLines(late, {assistantText(std::string(70000, 'a')), claudeUser("late prompt")});
  EXPECT_EQ(chat::chatTranscriptTitle(late, 1), "");
  // Top-level role and content (Gemini-like) count.
  std::string g = d / "g.jsonl";
  writeLines(g,
             {json{{"role", "user"}, {"content", json::array({{{"text", "  hello "}}, {{"text", "there"}}})}}.dump()});
  // The texts of the blocks are joined with single spaces and trimmed, even though these blocks
  // carry no "type".
  EXPECT_EQ(chat::chatTranscriptTitle(g, 1), "hello there");
}
