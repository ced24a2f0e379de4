// Chat messages and question answers typed into a live session running the
// fake Claude Code tool, and the rules that decide what may be typed.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/chat/chat_routes.hpp"
#include "chat/chat_questions.hpp"
#include "chat/transcript_fixture.hpp"
#include "fixtures/fakecli.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

using namespace chatfx;
namespace fs = std::filesystem;

namespace {

// Checks when chat input may be typed into a console and what is typed. The first tests cover the
// rules on their own: which screens count as a shell prompt, which keys answer a question, and
// which question in a transcript is still open. The ChatTyping tests then post to the handlers
// against a real bash session running the fake tool. They compare three things: the handler's
// answer, the text on the screen, and the bytes the tool logged as read.
TEST(ChatShellPrompt, Forms) {
  struct {
    std::string screen;
    bool prompt;
  } cases[] = {
      {"output\r\nPS C:\\work>\n\n  ", true},
      {"C:\\work>", true},
      {"me@pc:~/src$", true},
      {"root@box:/# ", true},
      {"bash-5.2$", true},
      {"sh-5.2#", true},
      {"> ", false},
      {"$", false},
      {"PS C:\\work> still typing", false},
      {"Welcome to Claude Code\n? for shortcuts\n>", false},
      {"price is 5$", false},
      {"", false},
  };
  // Blank lines and spaces after a prompt are ignored, but text after it is not. A bare ">" or "$"
  // isn't enough, because the assistant's own input line also ends in ">".
  for (const auto& c : cases) EXPECT_EQ(chat::screenEndsAtShellPrompt(c.screen), c.prompt) << c.screen;
}

TEST(ChatQuestionKeys, StepsAndRefusals) {
  chat::chatQuestion q{"q1", {}};
  // Builds a question with the given number of options; only their count and the multi-select flag
  // matter to the key steps.
  auto item = [](bool multi, int options) {
    chat::chatQuestionItem it;
    it.multiSelect = multi;
    for (int i = 0; i < options; ++i) it.options.push_back({"o" + std::to_string(i), ""});
    return it;
  };
  const std::string D = "\x1b[B", S = " ", E = "\r";
  q.items = {item(false, 3)};
  EXPECT_EQ(chat::chatQuestionKeySteps(q, {{0}}), (std::vector<std::string>{E}));
  // The cursor starts on option 0, so option 2 takes two Downs and then Enter, all sent as one
  // step.
  EXPECT_EQ(chat::chatQuestionKeySteps(q, {{2}}), (std::vector<std::string>{D + D + E}));
  q.items = {item(true, 4)};
  // The indexes are sorted and repeats dropped, so 3, 1, 1 becomes 1, 3: one Down and Space, two
  // more Downs and Space, then Enter. Toggling option 1 twice would have cleared it again.
  EXPECT_EQ(chat::chatQuestionKeySteps(q, {{3, 1, 1}}), (std::vector<std::string>{D + S + D + D + S + E}));
  // The cases are: nothing picked, two picks where one is allowed, an index just past the last
  // option, a negative index, fewer answers than questions, and no questions at all. Each gives no
  // steps, so no part of an invalid answer is typed.
  struct {
    std::vector<chat::chatQuestionItem> items;
    std::vector<std::vector<int64_t>> answers;
  } refused[] = {
      {{item(true, 3)}, {{}}},
      {{item(false, 3)}, {{0, 1}}},
      {{item(false, 3)}, {{3}}},
      {{item(true, 3)}, {{-1}}},
      {{item(false, 2), item(false, 2), item(false, 2)}, {{0}, {1}}},
      {{}, {}},
  };
  for (const auto& r : refused) {
    q.items = r.items;
    EXPECT_FALSE(chat::chatQuestionKeySteps(q, r.answers));
  }
  EXPECT_FALSE(chat::chatQuestionKeySteps(std::nullopt, {{0}}));
}

// Each question is multi-select with four options, so the answers in the tests below may use
// indexes 0 to 3.
std::string askLine(const std::string& id, int items) {
  json qs = json::array();
  for (int i = 0; i < items; ++i)
    qs.push_back({{"question", "Q" + std::to_string(i)},
                  {"multiSelect", true},
                  {"options", json::array({{{"label", "a"}}, {{"label", "b"}}, {{"label", "c"}}, {{"label", "d"}}})}});
  return claudeAssistant(json::array({toolUse("AskUserQuestion", {{"questions", qs}}, id)}));
}

TEST(ChatQuestionKeys, PendingIsTheLatestUnanswered) {
  ::TempDir d;
  std::string path = d / "t.jsonl";
  // The result for q1 comes after q2 was asked. Results are matched by id, not by position, so q2
  // stays open.
  writeLines(path, {askLine("q1", 1), askLine("q2", 1), toolResult("q1", false)});
  auto p = chat::pendingChatQuestion(path);
  ASSERT_TRUE(p.question);
  EXPECT_EQ(p.question->id, "q2");
  writeLines(path, {askLine("q1", 1), toolResult("q1", false)});
  EXPECT_FALSE(chat::pendingChatQuestion(path).question);
  // A transcript that can't be read reports an error, which keeps it apart from one with no open
  // question.
  EXPECT_FALSE(chat::pendingChatQuestion(d / "missing.jsonl").error.empty());
}

// A live bash console that starts the fake claude.
class ChatTyping : public ::testing::Test {
 protected:
  // This must stay the first member: the store paths on the next line are built from its home
  // directory.
  fakecli::FakeTools tools{{"claude"}};
  identity::StoresPtr stores = identity::makeStores(tools.home() + "/devices.json", tools.home() + "/audit.json");
  session::ManagerPtr m = session::NewManager();
  session::SessionPtr s;

  void SetUp() override {
    auto made = m->Create("bash", "", tools.home(), "", 100, 30, {});
    ASSERT_TRUE(made) << made.error();
    s = *made;
    // The session was created as plain bash, so its record has to be told that it runs the
    // assistant.
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = "claude-code";
      rec.provider = "claude";
    });
    // Both waits keep the input in order. The command must not be typed before bash is ready, and
    // nothing may be posted until the tool, not bash, is reading the console.
    ASSERT_TRUE(waitPrompt()) << screen();
    // The console's login shell sets its own PATH: name the tool and its log.
    s->Write("FAKECLI_LOG='" + tools.log() + "' '" + tools.bin() + "/claude'\r");
    ASSERT_TRUE(waitScreen("Welcome to Claude Code")) << screen();
  }
  void TearDown() override {
    for (auto& x : m->List()) m->Remove(x->ID);
  }
  // No screen text reads as an empty screen, so the wait loops simply try again.
  std::string screen() { return s->screenText().value_or(""); }
  // Looks every 20 ms, so the default of 10000 allows 500 tries. It returns as soon as the text
  // shows up.
  bool waitScreen(const std::string& what, int ms = 10000) {
    for (int i = 0; i < ms / 20; ++i) {
      if (screen().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool waitPrompt() {
    for (int i = 0; i < 500; ++i) {
      if (chat::screenEndsAtShellPrompt(screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Everything the fake tool read, in order.
  std::string typed() {
    std::string all;
    for (auto& [kind, data] : tools.logOf("claude")) {
      if (kind != "read") continue;
      // The log stores bytes as hex pairs, so "6869" becomes "hi". All reads are joined, so a text
      // that reached the tool in two pieces is still found.
      for (size_t i = 0; i + 1 < data.size(); i += 2) all += char(std::stoi(data.substr(i, 2), nullptr, 16));
    }
    return all;
  }
  bool waitTyped(const std::string& what, int ms = 10000) {
    for (int i = 0; i < ms / 20; ++i) {
      if (typed().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // No router runs here, so the path value and the stores are attached to the request by hand. Any
  // route name other than "messages" goes to the question handler.
  net::ResponseRecorder post(const std::string& what, const std::string& body, const std::string& id = "s1") {
    net::ResponseRecorder w;
    auto r = net::makeRequest("POST", "/api/chat/" + id + "/" + what, body);
    r.setPathValue("id", id);
    identity::attachStores(r, stores);
    if (what == "messages") api::handleChatMessage(*m, w, r);
    else api::handleChatQuestionAnswer(*m, w, r);
    return w;
  }
  static std::string message(const std::string& text, const std::string& id) {
    return json{{"text", text}, {"client_message_id", id}}.dump();
  }
};

// The search resumes one character after each hit, so overlapping matches are counted as well.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(ChatTyping, MessageIsTypedOncePerClientID) {
  auto w = post("messages", message("hello chat", "msg-00001"));
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(w.body(),
            R"({"client_message_id":"msg-00001","contract_version":"tarvik.chat.v2","id":"s1","status":"accepted"})"
            "\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  // A repeat with the same client id is a success, 200 instead of 202, so a client that missed the
  // first answer can send again without the text being typed twice.
  w = post("messages", message("hello chat", "msg-00001"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find(R"("status":"duplicate")"), std::string::npos);
  ASSERT_TRUE(waitScreen("fake claude got: hello chat")) << screen();
  // Messages are typed in order: once a later one has arrived, a second copy
  // of the first would have too.
  EXPECT_EQ(post("messages", message("and then", "msg-00005")).code(), 202);
  ASSERT_TRUE(waitScreen("fake claude got: and then")) << screen();
  EXPECT_EQ(count(typed(), "hello chat"), 1u) << typed();

  // 8193 characters is one over the limit; exactly 8192 is accepted further down. The
  // 16400-character text gets "bad request" instead of "too long", so it is refused before its
  // length as a message is judged. An empty body counts as an empty message, while broken JSON
  // does not.
  struct {
    std::string body, id;
    int code;
    std::string answer;
  } refused[] = {
      {message(std::string(8193, 'x'), "msg-00002"), "s1", 400, "message required or too long\n"},
      {message("   ", "msg-00002"), "s1", 400, "message required or too long\n"},
      {"", "s1", 400, "message required or too long\n"},
      {message("hi", "short"), "s1", 400, "valid client_message_id required\n"},
      {message("hi", "bad id!!"), "s1", 400, "valid client_message_id required\n"},
      {"{", "s1", 400, "bad request\n"},
      {message(std::string(16400, 'x'), "msg-00002"), "s1", 400, "bad request\n"},
      {message("hi", "msg-00002"), "nope", 404, "no such session\n"},
  };
  for (const auto& r : refused) {
    auto x = post("messages", r.body, r.id);
    EXPECT_EQ(x.code(), r.code) << r.body.substr(0, 40);
    EXPECT_EQ(x.body(), r.answer) << r.body.substr(0, 40);
  }
  EXPECT_EQ(post("messages", message(std::string(8192, 'y'), "msg-00003")).code(), 202);

  // The tool exits to bash: its prompt refuses further messages.
  // Its Enter reaches the tool (as a line feed: the console turns CR into LF).
  ASSERT_TRUE(waitTyped("y\n")) << typed().size();
  // Waiting for the long message's Enter comes first, because otherwise "/exit" would be added to
  // the end of a line still being typed.
  s->Write("/exit\r");
  ASSERT_TRUE(waitPrompt()) << screen();
  // The session itself is still alive here, as bash goes on running; only the assistant inside it
  // has ended.
  w = post("messages", message("after exit", "msg-00004"));
  EXPECT_EQ(w.code(), 409) << screen();
  EXPECT_EQ(w.body(), "assistant is not running; reopen it in Terminal\n");
}

TEST_F(ChatTyping, AnswerKeysArePacedAndAMessageWaits) {
  std::string dir = tools.home() + "/.claude/projects/p";
  fs::create_directories(dir);
  std::string path = dir + "/t.jsonl";
  // q1 already has its result, so q2 with its three questions is the open one. The handler finds
  // this file through the transcript path set on the record.
  writeLines(path, {askLine("q1", 1), toolResult("q1", false), askLine("q2", 3)});
  s->record().update([&](session::RunInfo& rec) { rec.transcriptPath = path; });
  auto answer = [](const std::string& qid, const std::string& aid, json answers) {
    return json{{"question_id", qid}, {"client_answer_id", aid}, {"answers", answers}}.dump();
  };
  // One entry for each of q2's three questions. The first one is out of order and has a repeat, as
  // in the key step test.
  json three = json::array({{{"indexes", {3, 1, 1}}}, {{"indexes", {0}}}, {{"indexes", {1}}}});
  EXPECT_EQ(post("question", answer("q1", "ans-00001", three)).body(), "question is no longer pending\n");
  // A single answer for three questions is refused. The refused tries use "ans-00001" and the real
  // answer below is still accepted under it, so a refusal doesn't use up the id.
  EXPECT_EQ(post("question", answer("q2", "ans-00001", json::array({{{"indexes", {0}}}}))).body(),
            "valid answer required\n");
  EXPECT_EQ(post("question", answer("q2", "short", three)).body(), "valid answer required\n");
  EXPECT_EQ(post("question", "").body(), "bad request\n");

  // The console's line discipline hands the tool each CR as a line feed.
  const std::string D = "\x1b[B", S = " ", E = "\n";
  // The three steps in a row: options 1 and 3 give Down, Space, Down, Down, Space, Enter; option 0
  // gives Space, Enter; option 1 gives Down, Space, Enter.
  const std::string keys = D + S + D + D + S + E + S + E + D + S + E;
  auto started = std::chrono::steady_clock::now();
  auto w = post("question", answer("q2", "ans-00001", three));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"contract_version":"tarvik.chat.v2","question_id":"q2","status":"accepted"})"
                      "\n");
  // Accepted at once: the answer's keys, 650 ms apart, are still being typed.
  EXPECT_EQ(typed().find(keys), std::string::npos) << util::hexEncode(typed());
  EXPECT_NE(post("question", answer("q2", "ans-00001", three)).body().find("duplicate"), std::string::npos);
  // The same id as a message is a repeat too.
  EXPECT_EQ(post("messages", message("ignored", "ans-00001")).code(), 200);
  // A message sent while the answer is being typed waits for its last step.
  ASSERT_TRUE(waitTyped(D + S + D + D + S)) << util::hexEncode(typed());
  // Only the first step has been seen at this point, so the message arrives in the middle of the
  // answer. It is accepted at once, and typing it is what has to wait.
  EXPECT_EQ(post("messages", message("behind", "msg-00009")).code(), 202);
  ASSERT_TRUE(waitTyped("behind")) << typed();
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1300));  // two 650 ms gaps before the message
  std::string all = typed();
  // Finding the keys as one unbroken run shows that nothing was typed between the steps, and the
  // message has to come after them.
  size_t k = all.find(keys);
  ASSERT_NE(k, std::string::npos) << util::hexEncode(all);
  EXPECT_LT(k, all.find("behind"));
  // "ignored" was posted before "behind", so it would have been typed by now if the repeated id
  // had let it through.
  EXPECT_EQ(all.find("ignored"), std::string::npos);
}

}  // namespace
