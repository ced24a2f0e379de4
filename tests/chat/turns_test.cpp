// Record handling: which turns each harness's lines give, checked with the
// fast reader and again with the reference reader.
#include <gtest/gtest.h>

#include "chat/turn_builder.hpp"
#include "chat/turn_text.hpp"
#include "transcript_fixture.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

using namespace chatfx;

namespace {
// Feeds the same lines to two builders, one parsing them itself and one given records from the
// nlohmann decoder, and returns the first one's turns once both have been compared. A test that
// goes through here therefore checks both readers.
std::vector<chat::chatTurn> turnsOf(const std::vector<std::string>& lines, size_t limit = 0) {
  chat::turnBuilder fast(limit);
  chat::turnBuilder ref(limit);
  chat::recordDecoderNlohmann slow;
  chat::transcriptRecord rec;
  bool fastStopped = false, refStopped = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // True means the builder wants no more lines. Each reader has its own flag, so if one stops
    // earlier than the other the turn counts below differ. Line numbers start at 1 and become the
    // turn's seq.
    if (!fastStopped) fastStopped = fast.handleLine(lines[i], 0, int64_t(i + 1));
    std::string_view t = util::trimSpace(lines[i]);
    // The reference decoder gets only lines that begin an object. One it cannot decode is skipped,
    // but i still moves on, so later turns keep their true line number.
    if (!refStopped && t.starts_with('{') && slow.decode(t, rec)) refStopped = ref.handleRecord(rec, int64_t(i + 1));
  }
  EXPECT_EQ(fast.turns().size(), ref.turns().size());
  // The count check above does not end the test, so the loop must stop at the shorter list. Turns
  // are compared as encoded JSON, which means a field that toJSON leaves out is not compared.
  for (size_t i = 0; i < std::min(fast.turns().size(), ref.turns().size()); ++i)
    EXPECT_EQ(util::jsonEncode(chat::toJSON(fast.turns()[i])), util::jsonEncode(chat::toJSON(ref.turns()[i])))
        << "turn " << i;
  return fast.turns();
}

// Joins the roles with commas, such as "tool,reasoning,tool", so one assertion fixes both the
// number and the order of turns and makes the indexing after it valid.
std::string roles(const std::vector<chat::chatTurn>& turns) {
  std::string out;
  for (const auto& t : turns) out += (out.empty() ? "" : ",") + t.role;
  return out;
}

}  // namespace

// Three blocks in one record give two turns: thinking gets its own, while the text and the tool
// call share the second. That turn still has seq 1, because seq is the line number and not a count
// of turns.
TEST(ChatTurns, ClaudeThinkingTextAndToolUseGiveReasoningThenAssistant) {
  auto turns = turnsOf({claudeAssistant(json::array({
      {{"type", "thinking"}, {"thinking", "**Planning the fix**\nLook at the parser first."}},
      {{"type", "text"}, {"text", "I will read the file."}},
      toolUse("Read", {{"file_path", "/src/a.cpp"}}),
  }))});
  ASSERT_EQ(roles(turns), "reasoning,assistant");
  EXPECT_EQ(turns[0].heading, "Planning the fix");
  EXPECT_EQ(turns[0].ts, "2025-01-01T00:00:01Z");
  EXPECT_EQ(turns[1].text, "I will read the file.");
  EXPECT_EQ(turns[1].tool, "Read");
  EXPECT_EQ(util::jsonEncode(chat::toJSON(turns[1])),
            R"({"seq":1,"role":"assistant","text":"I will read the file.","tool":"Read","ts":"2025-01-01T00:00:01Z"})");
}

TEST(ChatTurns, SameToolCallsFoldAndReasoningDoesNotSplit) {
  auto call = [](const std::string& tool, const std::string& cmd) {
    return claudeAssistant(json::array({toolUse(tool, {{"command", cmd}})}));
  };
  auto turns = turnsOf({call("Bash", "ls"), call("Bash", "pwd"), call("Bash", "make")});
  ASSERT_EQ(roles(turns), "tool");
  EXPECT_EQ(turns[0].toolRun, 3);
  EXPECT_EQ(turns[0].seq, 1);
  EXPECT_EQ(turns[0].hint, "make");
  EXPECT_EQ(
      util::jsonEncode(chat::toJSON(turns[0])),
      R"({"seq":1,"role":"tool","text":"","tool":"Bash","hint":"make","ts":"2025-01-01T00:00:01Z","empty":true,"tool_run":3})");

  auto thinking = claudeAssistant(json::array({{{"type", "thinking"}, {"thinking", "hmm"}}}));
  // The ls and pwd calls fold, thinking opens the second turn, and make still counts on the first,
  // raising it to 3 without touching its hint. Grep is another tool, so it opens a third turn.
  turns = turnsOf({call("Bash", "ls"), call("Bash", "pwd"), thinking, call("Bash", "make"), call("Grep", "x")});
  ASSERT_EQ(roles(turns), "tool,reasoning,tool");
  EXPECT_EQ(turns[0].toolRun, 3);
  EXPECT_EQ(turns[0].hint, "pwd");  // the third call came after the reasoning turn
  EXPECT_EQ(turns[2].tool, "Grep");
}

// Tool results give no turn and do not break the run: two Bash calls with a result after each stay
// one turn with toolRun 2, and only the result marked is_error raises toolFailed.
TEST(ChatTurns, FailingToolResultCountsOnThePrecedingToolTurn) {
  auto turns =
      turnsOf({claudeAssistant(json::array({toolUse("Bash", {{"command", "make"}}, "t1")})),
               toolResult("t1", true, "error: boom"),
               claudeAssistant(json::array({toolUse("Bash", {{"command", "make"}}, "t2")})), toolResult("t2", false)});
  ASSERT_EQ(roles(turns), "tool");
  EXPECT_EQ(turns[0].toolRun, 2);
  EXPECT_EQ(turns[0].toolFailed, 1);
}

// The question takes over its record, so the text "hidden" gives no turn. An option with a blank
// label is dropped, and so is the question whose option list is empty, which leaves one item with
// one option.
TEST(ChatTurns, QuestionWithOneUsableItemAndItsResultInTheSameRange) {
  json ask = toolUse(
      "AskUserQuestion",
      {{"questions",
        json::array({{{"question", "Which DB?"},
                      {"header", "DB"},
                      {"multiSelect", true},
                      {"options", json::array({{{"label", "Postgres"}, {"description", "sql"}}, {{"label", "  "}}})}},
                     {{"question", "No options here"}, {"options", json::array()}}})}},
      "q1");
  auto turns = turnsOf({claudeAssistant(json::array({{{"type", "text"}, {"text", "hidden"}}, ask})),
                        toolResult("q1", false, "Postgres")});
  ASSERT_EQ(roles(turns), "question,question_result");
  // Must be an ASSERT, as the lines below dereference the question.
  ASSERT_TRUE(turns[0].question);
  ASSERT_EQ(turns[0].question->items.size(), 1u);
  EXPECT_EQ(
      util::jsonEncode(chat::toJSON(*turns[0].question)),
      R"({"id":"q1","items":[{"header":"DB","prompt":"Which DB?","multi_select":true,"options":[{"label":"Postgres","description":"sql"}]}]})");
  // The result turn points back to its question by the tool call's id. That link needs the
  // question to be among the lines read, as the last check shows.
  EXPECT_EQ(turns[1].questionID, "q1");
  // The result alone, as in a later page, gives nothing.
  EXPECT_TRUE(turnsOf({toolResult("q1", false)}).empty());
}

TEST(ChatTurns, UserTextFilters) {
  json meta = json::parse(claudeUser("caveat"));
  // Both marks sit at the top level of the record, beside "message" and not inside it.
  meta["isMeta"] = true;
  json fromTool = json::parse(claudeUser("tool said"));
  fromTool["sourceToolUseID"] = "toolu_9";
  auto turns = turnsOf({claudeUser("   <system-reminder>be nice</system-reminder>"), meta.dump(), fromTool.dump(),
                        claudeUser("<user_query>  \n </user_query>"),
                        claudeUser("ctx <user_query>\n  fix the bug  </user_query> tail"),
                        claudeUser("[Image: original 10x10]"), claudeUser("plain words")});
  ASSERT_EQ(roles(turns), "user,user");
  EXPECT_EQ(turns[0].text, "fix the bug");
  EXPECT_EQ(turns[0].seq, 5);
  EXPECT_EQ(turns[1].text, "plain words");
}

TEST(ChatTurns, OtherRecordsAndMalformedLinesGiveNothingButKeepNumbering) {
  json side = json::parse(assistantText("from a sub-agent"));
  side["isSidechain"] = true;  // shown like any other reply
  auto turns = turnsOf({R"({"type":"summary","summary":"x"})", "not json", R"({"type":"user","message":)",
                        R"({"type":"user","message":{"role":"user","content":"a"}} {"x":1})", "[1,2]",
                        claudeUser("real"), side.dump()});
  ASSERT_EQ(roles(turns), "user,assistant");
  EXPECT_EQ(turns[0].seq, 6);
}

// The session head and the developer message give no turns. The phase is matched after trimming
// and without regard to case, so " COMMENTARY " turns an assistant message into reasoning. A blank
// name gives way to tool_name, which lets the second call fold into the first.
TEST(ChatTurns, CodexRolloutRecords) {
  auto item = [](const json& payload) {
    return json{{"timestamp", "2025-02-02T10:00:00Z"}, {"type", "response_item"}, {"payload", payload}}.dump();
  };
  auto turns = turnsOf({
      json{{"type", "session_meta"}, {"payload", {{"id", "x"}}}}.dump(),
      item({{"type", "message"},
            {"role", "developer"},
            {"content", json::array({{{"type", "input_text"}, {"text", "sys"}}})}}),
      item({{"type", "message"},
            {"role", "user"},
            {"content", json::array({{{"type", "input_text"}, {"text", "hello"}}})}}),
      item({{"type", "reasoning"},
            {"summary", json::array({{{"type", "summary_text"}, {"text", "**Looking** around"}}, "plain"})}}),
      item({{"type", "message"},
            {"role", "assistant"},
            {"phase", " COMMENTARY "},
            {"content", json::array({{{"type", "output_text"}, {"text", "checking files"}}})}}),
      item({{"type", "function_call"}, {"name", "shell"}, {"arguments", "{}"}}),
      item({{"type", "function_call"}, {"name", " "}, {"tool_name", "shell"}}),
      item({{"type", "message"},
            {"role", "assistant"},
            {"content", json::array({{{"type", "output_text"}, {"text", "done"}}})}}),
  });
  ASSERT_EQ(roles(turns), "user,reasoning,reasoning,tool,assistant");
  EXPECT_EQ(turns[0].ts, "2025-02-02T10:00:00Z");
  // Summary parts may be objects with a text or plain strings; they are joined by an empty line.
  EXPECT_EQ(turns[1].text, "**Looking** around\n\nplain");
  // The closing marks are in the middle of the line and stay, unlike in "**Planning the fix**",
  // where they end the line and are dropped.
  EXPECT_EQ(turns[1].heading, "Looking** around");
  EXPECT_EQ(turns[2].text, "checking files");
  EXPECT_EQ(turns[3].toolRun, 2);
  EXPECT_EQ(turns[3].tool, "shell");
}

// Thoughts come out before the content of the same record. A thought is shown by its description,
// or by its subject when the description is blank, hence "Say hello back." and then "Tone"; the
// heading is the first subject. Only the reasoning turn carries the record's time.
TEST(ChatTurns, GeminiRecordWithThoughts) {
  auto turns = turnsOf({
      json{{"sessionId", "s1"}, {"projectHash", "abc"}, {"startTime", "t"}, {"kind", "main"}}.dump(),
      json{{"type", "user"}, {"timestamp", "t0"}, {"content", "hi gemini"}}.dump(),
      json{{"type", "gemini"},
           {"timestamp", "t1"},
           {"content", "Hello!"},
           {"thoughts", json::array({{{"subject", "Greeting"}, {"description", "Say hello back."}},
                                     {{"subject", "Tone"}, {"description", " "}}})}}
          .dump(),
  });
  ASSERT_EQ(roles(turns), "user,reasoning,assistant");
  EXPECT_EQ(turns[0].seq, 2);  // the session head line gives nothing
  EXPECT_EQ(turns[0].ts, "");
  EXPECT_EQ(turns[1].ts, "t1");
  EXPECT_EQ(turns[1].text, "Say hello back.\n\nTone");
  EXPECT_EQ(turns[1].heading, "Greeting");
  EXPECT_EQ(turns[2].ts, "");
  EXPECT_EQ(turns[2].text, "Hello!");
}

// handleLine answers true once the limit is reached: with a limit of 2 the first line gives false
// and the second true.
TEST(ChatTurns, LimitStopsAtTestedPointsOnly) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(claudeUser("q" + std::to_string(i)));
  chat::turnBuilder b(2);
  EXPECT_FALSE(b.handleLine(lines[0], 0, 1));
  EXPECT_TRUE(b.handleLine(lines[1], 0, 2));
  // Thinking is not followed by the test, the text after it in the same
  // record is: the range can end a turn past the limit.
  chat::turnBuilder c(1);
  // Thinking makes the first turn and already meets the limit of 1, but the answer comes only
  // after the text has made a second, so two turns are kept.
  EXPECT_TRUE(c.handleLine(
      claudeAssistant(json::array({{{"type", "thinking"}, {"thinking", "a"}}, {{"type", "text"}, {"text", "b"}}})), 0,
      1));
  EXPECT_EQ(c.turns().size(), 2u);
}

TEST(ChatTurns, InvalidUtf8LineIsStillReadAndEncodes) {
  std::string line = claudeUser("caf\xC3\xA9 ok");
  // The bytes are broken after the record is built because dump() throws on invalid UTF-8. C3
  // announces a two-byte character and "(" cannot continue it, so C3 alone becomes U+FFFD (EF BF
  // BD) and the bracket survives.
  line.replace(line.find("\xC3\xA9"), 2, "\xC3(");
  chat::turnBuilder b;
  b.handleLine(line, 0, 1);
  ASSERT_EQ(b.turns().size(), 1u);
  EXPECT_EQ(util::jsonEncode(chat::toJSON(b.turns()[0])).find("caf\xEF\xBF\xBD(") != std::string::npos, true);
}

TEST(ChatTurnText, ReasoningTurnClipsAndHeads) {
  std::string text(700, 'x');
  auto t = chat::chatReasoningTurn(3, "", "", text);
  ASSERT_TRUE(t);
  // 700 characters are cut to 600, and the ellipsis makes 601.
  EXPECT_EQ(util::runeCount(t->text), 601u);
  EXPECT_TRUE(t->text.ends_with("…"));
  EXPECT_TRUE(t->truncated);
  EXPECT_FALSE(chat::chatReasoningTurn(1, "", "", " \n ").has_value());
  // Code points, not bytes.
  std::string wide;
  // Each letter takes two bytes, so this is 1200 bytes but just 600 code points, which still fits.
  for (int i = 0; i < 600; ++i) wide += "ş";
  EXPECT_FALSE(chat::chatReasoningTurn(1, "", "", wide)->truncated);

  // The heading comes from the first line, without bold marks or outer blanks. A first sentence of
  // 24 characters is used alone, but "Short one" with 9 is too short, so that whole line stays.
  struct {
    const char* in;
    const char* heading;
  } cases[] = {
      {"**Reviewing the diff**\nmore", "Reviewing the diff"},
      {"Checking the cache layer. Then the rest", "Checking the cache layer"},
      {"Short one. Then more words here", "Short one. Then more words here"},
      {"  first line  \r\nsecond", "first line"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::chatReasoningHeading(c.in), c.heading) << c.in;
  // Dropping a second line is marked as well, though "a" is far below 80. There a blank precedes
  // the ellipsis; a line cut at the limit has none.
  EXPECT_EQ(chat::chatReasoningClipLine("a\nb", 80), "a …");
  EXPECT_EQ(chat::chatReasoningClipLine(std::string(90, 'y'), 80), std::string(80, 'y') + "…");
}

TEST(ChatTurnText, HintRules) {
  // Wraps the input in a one-call assistant record and decodes it, so the rules are tested on the
  // content form that blockTextHint really receives.
  auto in = [](const json& j) {
    chat::recordDecoderNlohmann d;  // the record's texts live in the decoder
    chat::transcriptRecord r;
    d.decode(claudeAssistant(json::array({toolUse("T", j)})), r);
    return chat::blockTextHint(r.messageContent);
  };
  EXPECT_EQ(in({{"file_path", "/home/me/src/main.cpp"}}), "main.cpp");
  EXPECT_EQ(in({{"file_path", "C:\\Users\\me\\app\\x.go"}}), "x.go");
  // Nothing follows the last separator, so there is no file name to show and the path is kept
  // whole.
  EXPECT_EQ(in({{"path", "C:\\Users\\me\\"}}), "C:\\Users\\me\\");
  // A URL is cut to its host and port; one without a host is shown as it is.
  EXPECT_EQ(in({{"url", "https://example.com:8080/a/b?q"}}), "example.com:8080");
  EXPECT_EQ(in({{"url", "/just/a/path"}}), "/just/a/path");
  // The description wins over the command, and each run of whitespace in it becomes one blank.
  EXPECT_EQ(in({{"command", "make"}, {"description", "Build  the\tproject"}}), "Build the project");
  std::string cmd(120, 'c');
  std::string hint = in({{"command", cmd}});
  // 120 characters are cut to 95 plus the ellipsis.
  EXPECT_EQ(hint, std::string(95, 'c') + "…");
  EXPECT_EQ(in({{"command", 5}, {"prompt", "p"}}), "p");  // a wrong type counts as absent
  EXPECT_EQ(in({{"other", "x"}}), "");
}
