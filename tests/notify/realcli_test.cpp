// The hosted CLIs as they are today, from screens and hook payloads captured
// off the installed Claude Code, Codex and Gemini CLI: their permission
// prompts are seen and quoted by their question line, one prompt is one
// approval, and an approval ends once the harness moves on, whether the
// prompt was answered here, at the PC, or not at all.
#include <gtest/gtest.h>

#include "harness/screen_phrases.hpp"
#include "hook_test_support.hpp"
#include "notify/excerpts.hpp"
#include "notify/hook_emit.hpp"
#include "notify/hook_endpoint.hpp"
#include "notify/screen_reading.hpp"
#include "notify/watchers.hpp"
#include "util/clock.hpp"

using namespace notify;
using namespace std::chrono_literals;
using hooktest::realCLIFixture;

namespace {

constexpr int16_t kCols = 100, kRows = 30;

// The visible screen after the captured bytes.
std::string screenAfter(const std::vector<std::string>& files) {
  auto m = session::NewManager();
  auto s = hooktest::addSession(*m, "s1", "bash", "", "", kCols, kRows);
  for (const auto& f : files) hooktest::feed(*s, realCLIFixture(f));
  return s->screenText().value_or("");
}

TEST(RealCLIScreens, PromptsAreSeenAndQuotedByTheirQuestionLine) {
  struct Case {
    const char* prompt;
    const char* question;  // how the excerpt starts
    const char* after;     // the screen once the prompt was answered or cancelled
  } cases[] = {
      {"prompt-claude-permission.bin", "Do you want to proceed? ", "prompt-claude-answered.bin"},
      {"prompt-claude-trust.bin", "Quick safety check: Is this a project you created or one you trust?", nullptr},
      {"prompt-codex-permission.bin", "Would you like to run the following command? ", "prompt-codex-answered.bin"},
      {"prompt-gemini-permission.bin", "Allow execution of [Shell]? ", "prompt-gemini-cancelled.bin"},
  };
  for (const auto& c : cases) {
    const std::string screen = screenAfter({c.prompt});
    EXPECT_TRUE(promptOnScreen(screen)) << c.prompt << "\n" << screen;
    const std::string text = questionNotificationExcerpt(screen, 180);
    EXPECT_TRUE(text.starts_with(c.question)) << c.prompt << ": " << text;
    if (c.after) { EXPECT_FALSE(promptOnScreen(screenAfter({c.prompt, c.after}))) << c.after; }
  }
}

// Each harness's permission prompt, read with its own phrases: the tool and
// the command it names. The same screens without a harness name nothing.
TEST(RealCLIScreens, PermissionPromptsNameTheirToolAndCommand) {
  struct Case {
    const char* harness;
    const char* prompt;
    const char* tool;
  } cases[] = {
      {"claude-code", "prompt-claude-permission.bin", "Bash"},
      {"codex", "prompt-codex-permission.bin", "shell"},
      {"gemini", "prompt-gemini-permission.bin", "Shell"},
  };
  for (const auto& c : cases) {
    const std::string screen = screenAfter({c.prompt});
    auto a = approvalOnScreen(harness::screenPhrasesFor(c.harness), screen);
    ASSERT_TRUE(a) << c.prompt << "\n" << screen;
    EXPECT_EQ(a->tool, c.tool) << c.prompt;
    EXPECT_EQ(a->command, "touch standin-was-here.txt") << c.prompt;
    EXPECT_FALSE(approvalOnScreen(harness::screenPhrasesFor(""), screen)) << c.prompt;
  }
  // Answered, the prompt is gone.
  EXPECT_FALSE(approvalOnScreen(harness::screenPhrasesFor("codex"),
                                screenAfter({"prompt-codex-permission.bin", "prompt-codex-answered.bin"})));
}

TEST(RealCLIScreens, GeminiReplyIsTheAnswerNotTheStatusBar) {
  const std::string screen = screenAfter({"reply-gemini.bin"});
  // The tool line and the answer; neither the input box's placeholder, nor
  // the hint above it, nor the status bar below it.
  EXPECT_EQ(geminiNotificationExcerpt(screen, 180),
            "\xE2\x9C\x93 Shell touch standin-was-here.txt \xE2\x9C\xA6 Done: the stand-in model answered.")
      << screen;
}

// The request body hook-emit makes of a captured payload.
std::string hookBody(const std::string& fixture, const std::string& session = "s1") {
  auto ev = parseHarnessHookEvent(realCLIFixture(fixture));
  EXPECT_TRUE(ev) << fixture;
  return util::jsonEncode(hookEmitBody({}, session, ev ? &*ev : nullptr));
}

class RealCLIApprovals : public ::testing::Test {
 protected:
  void SetUp() override {
    NotifierConfig cfg;
    cfg.startExpiry = false;
    n = std::make_unique<notifier>(std::move(cfg));
    m = session::NewManager();
    s = hooktest::addSession(*m, "s1", "claude", "claude", "Build box", kCols, kRows);
  }
  json hook(const std::string& body) {
    net::ResponseRecorder w;
    auto r = net::makeRequest("POST", "/api/hook", body);
    serveHook(*n, *m, w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body());
  }
  int pending() {
    int k = 0;
    for (const auto& e : n->list())
      if (e.Session == "s1" && e.Type == "approval") ++k;
    return k;
  }
  void scan() {
    clock.advance(1s);
    questionScanSessions(*n, *m, util::steadyNow(), "pc", true);
  }

  util::FakeClock clock;
  util::ScopedClock useClock{clock};
  std::unique_ptr<notifier> n;
  session::ManagerPtr m;
  session::SessionPtr s;
};

TEST_F(RealCLIApprovals, ClaudeReportsOnePromptTwiceAndItEndsWhenAnsweredAtThePC) {
  hooktest::feed(*s, realCLIFixture("prompt-claude-permission.bin"));
  json first = hook(hookBody("hooks-claude-permission-request.json"));
  json again = hook(hookBody("hooks-claude-notification.json"));
  EXPECT_EQ(first["tool"], "Bash");
  EXPECT_EQ(first["arg_preview"], "touch standin-was-here.txt");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(pending(), 1);
  scan();
  EXPECT_EQ(pending(), 1);  // the prompt is still there
  // Answered in Claude's own terminal: no hook says so, the screen does.
  hooktest::feed(*s, realCLIFixture("prompt-claude-answered.bin"));
  scan();
  EXPECT_EQ(pending(), 0);
  EXPECT_FALSE(n->hasPendingApproval("s1"));
  // The next prompt is a new approval.
  json next = hook(hookBody("hooks-claude-notification.json"));
  EXPECT_NE(next["id"], first["id"]);
  EXPECT_EQ(pending(), 1);
}

// Claude's Notification comes some seconds after its prompt shows: a quick
// answer at the PC beats it, and the late approval ends at the next look.
TEST_F(RealCLIApprovals, ALateReportOfAPromptAlreadyAnsweredEndsAtOnce) {
  hooktest::feed(*s, realCLIFixture("prompt-claude-permission.bin"));
  scan();
  hooktest::feed(*s, realCLIFixture("prompt-claude-answered.bin"));
  scan();
  clock.advance(5s);
  hook(hookBody("hooks-claude-notification.json"));
  EXPECT_EQ(pending(), 1);
  scan();
  EXPECT_EQ(pending(), 1);  // the harness may still be drawing its prompt
  clock.advance(2s);
  scan();
  EXPECT_EQ(pending(), 0);
  // A prompt seen long before says nothing about a new approval.
  clock.advance(40s);
  hook(hookBody("hooks-claude-notification.json"));
  scan();
  EXPECT_EQ(pending(), 1);
}

// Gemini reports its next prompt before it draws it: the prompt of the round
// before, already answered, does not end the new approval.
TEST_F(RealCLIApprovals, ThePreviousPromptDoesNotEndTheNextApproval) {
  hooktest::feed(*s, realCLIFixture("prompt-gemini-permission.bin"));
  hook(hookBody("hooks-gemini-notification.json"));
  scan();
  hooktest::feed(*s, realCLIFixture("prompt-gemini-cancelled.bin"));
  scan();
  EXPECT_EQ(pending(), 0);
  clock.advance(5s);
  hook(hookBody("hooks-gemini-notification.json"));
  for (int i = 0; i < 5; ++i) scan();
  EXPECT_EQ(pending(), 1);
  hooktest::feed(*s, realCLIFixture("prompt-gemini-permission.bin"));
  scan();
  hooktest::feed(*s, realCLIFixture("prompt-gemini-cancelled.bin"));
  scan();
  EXPECT_EQ(pending(), 0);
}

// Approved from the phone while the prompt showed: the next prompt, reported
// before it is drawn, is a new approval that the old screen does not end.
TEST_F(RealCLIApprovals, AnApprovalAnsweredHereLeavesNothingForTheNext) {
  hooktest::feed(*s, realCLIFixture("prompt-claude-permission.bin"));
  hook(hookBody("hooks-claude-notification.json"));
  scan();
  n->resolve("s1");  // what the approve route does
  hooktest::feed(*s, realCLIFixture("prompt-claude-answered.bin"));
  hook(hookBody("hooks-claude-notification.json"));
  for (int i = 0; i < 5; ++i) scan();
  EXPECT_EQ(pending(), 1);
}

TEST_F(RealCLIApprovals, GeminiCancelledAtThePCEndsItsApproval) {
  hooktest::feed(*s, realCLIFixture("prompt-gemini-permission.bin"));
  json a = hook(hookBody("hooks-gemini-notification.json"));
  EXPECT_EQ(a["type"], "approval");
  EXPECT_EQ(a["tool"], "Shell Command");
  EXPECT_EQ(a["arg_preview"], "touch standin-was-here.txt");
  scan();
  EXPECT_EQ(pending(), 1);
  hooktest::feed(*s, realCLIFixture("prompt-gemini-cancelled.bin"));
  scan();
  EXPECT_EQ(pending(), 0);
}

TEST_F(RealCLIApprovals, ALaterHookEndsTheApprovalAndTheTurnEndsWithTheHarnessWords) {
  // The prompt was answered before the screen watcher ever saw it.
  hook(hookBody("hooks-claude-notification.json"));
  scan();
  EXPECT_EQ(pending(), 1);
  json done = hook(hookBody("hooks-claude-stop.json"));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["summary"], "Done: the stand-in model answered.");
  // A report that the harness still waits leaves an approval open.
  hook(hookBody("hooks-claude-notification.json"));
  hook(R"({"session":"s1","type":"status","state":"waiting_approval"})");
  EXPECT_EQ(pending(), 1);
  hook(R"({"session":"s1","type":"status","state":"running"})");
  EXPECT_EQ(pending(), 0);
}

// A harness's permission prompt is an approval as soon as the screen shows
// it, naming the tool and command, and the approve route can answer it: a
// hook reporting the same prompt later (Claude's Notification, seconds
// after) finds it open. Codex reports no prompt by itself at all.
TEST_F(RealCLIApprovals, APromptOnTheScreenIsAnApprovalAtOnce) {
  struct Case {
    const char* harness;
    const char* prompt;
    const char* answered;
    const char* tool;
    const char* lateHook;  // the same prompt reported later, if the harness does
  } cases[] = {
      {"claude-code", "prompt-claude-permission.bin", "prompt-claude-answered.bin", "Bash",
       "hooks-claude-notification.json"},
      {"codex", "prompt-codex-permission.bin", "prompt-codex-answered.bin", "shell", nullptr},
      {"gemini", "prompt-gemini-permission.bin", "prompt-gemini-cancelled.bin", "Shell",
       "hooks-gemini-notification.json"},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string id = "h" + std::to_string(++k);
    auto hs = hooktest::addSession(*m, id, "bash", "", "Box", kCols, kRows);
    hs->record().update([&](session::RunInfo& rec) { rec.harnessId = c.harness; });
    hooktest::feed(*hs, realCLIFixture(c.prompt));
    scan();
    ASSERT_TRUE(n->hasPendingApproval(id)) << c.prompt;
    std::vector<Event> open;
    for (const auto& e : n->list())
      if (e.Session == id) open.push_back(e);
    ASSERT_EQ(open.size(), 1u) << c.prompt;
    EXPECT_EQ(open[0].Type, "approval");
    EXPECT_EQ(open[0].Tool, c.tool);
    EXPECT_EQ(open[0].ArgPreview, "touch standin-was-here.txt");
    EXPECT_NE(open[0].Summary.find("touch standin-was-here.txt"), std::string::npos) << open[0].Summary;
    if (c.lateHook) {
      clock.advance(5s);
      json again = hook(hookBody(c.lateHook, id));
      EXPECT_EQ(again["id"], open[0].ID) << c.lateHook;
    }
    scan();
    EXPECT_TRUE(n->hasPendingApproval(id));
    hooktest::feed(*hs, realCLIFixture(c.answered));
    scan();
    EXPECT_FALSE(n->hasPendingApproval(id)) << c.answered;
  }
}

// Claude's Notification names no tool: reported before the screen showed
// the prompt, the approval learns the tool and command from the screen, and
// stays the one approval of the prompt.
TEST_F(RealCLIApprovals, TheScreenNamesWhatAHookLeftOut) {
  s->record().update([&](session::RunInfo& rec) { rec.harnessId = "claude-code"; });
  json first = hook(hookBody("hooks-claude-notification.json"));
  EXPECT_EQ(first["type"], "approval");
  EXPECT_FALSE(first.contains("tool"));
  hooktest::feed(*s, realCLIFixture("prompt-claude-permission.bin"));
  scan();
  ASSERT_EQ(pending(), 1);
  auto open = n->eventByID(first["id"].get<std::string>());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Tool, "Bash");
  EXPECT_EQ(open->ArgPreview, "touch standin-was-here.txt");
  json named = hook(hookBody("hooks-claude-permission-request.json"));
  EXPECT_EQ(named["id"], first["id"]);
}

// Codex's notify runs in one server shared by all its sessions, with the
// environment of the first: its report names that session, but the
// conversation it is about is another session's.
TEST_F(RealCLIApprovals, CodexReportsGoToTheSessionWhoseConversationTheyAre) {
  auto other = hooktest::addSession(*m, "s2", "bash", "openai", "Other", kCols, kRows);
  const std::string rollout =
      "/home/u/.codex/sessions/2026/12/18/rollout-2026-12-18T10-00-00-01a2842c-a677-7960-bcd0-bc899db76f15.jsonl";
  other->record().setTranscriptPath(rollout);
  const std::string notify = realCLIFixture("hooks-codex-notify.json");
  auto ev = eventFromArguments({notify});
  ASSERT_TRUE(ev);
  const std::string body = util::jsonEncode(hookEmitBody({notify}, "s1", &*ev));
  json done = hook(body);
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["session"], "s2");
  // No session has the conversation: the session the report names.
  other->record().setTranscriptPath("/home/u/.codex/sessions/2026/12/18/rollout-2026-12-18T10-00-00-0000.jsonl");
  clock.advance(20s);
  json again = hook(body);
  EXPECT_EQ(again["session"], "s1");
}

// Screens that are no question and no reply are not quoted as such.
TEST_F(RealCLIApprovals, ScreensThatAreNoReplyAreNotQuotedAsOne) {
  replySettings cfg;
  auto replies = [&](const std::string& id) {
    clock.advance(5s);
    replyScan(*n, *m, util::steadyNow(), cfg, "pc");
    std::vector<std::string> out;
    for (const auto& e : n->list())
      if (e.Session == id && e.Type == "reply") out.push_back(e.Summary);
    return out;
  };
  // Claude's one-time question about auto mode is a question (Enter would
  // answer it), never a reply of squeezed words.
  auto claude = hooktest::addSession(*m, "c1", "bash", "", "Claude box", kCols, kRows);
  claude->record().update([&](session::RunInfo& rec) { rec.harnessId = "claude-code"; });
  claude->noteInput(util::now());
  clock.advance(1ms);
  hooktest::feed(*claude, realCLIFixture("prompt-claude-auto-mode.bin"));
  scan();
  std::vector<Event> asked;
  for (const auto& e : n->list())
    if (e.Session == "c1") asked.push_back(e);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Type, "question");
  EXPECT_TRUE(asked[0].Summary.starts_with("Claude box: Make auto mode your default permission mode?"))
      << asked[0].Summary;
  EXPECT_TRUE(replies("c1").empty());

  // Codex's answer is its reply, not the status bar under its prompt.
  auto codex = hooktest::addSession(*m, "x1", "bash", "", "Codex box", kCols, kRows);
  codex->record().update([&](session::RunInfo& rec) { rec.harnessId = "codex"; });
  codex->noteInput(util::now());
  clock.advance(1ms);
  hooktest::feed(*codex, realCLIFixture("reply-codex.bin"));
  auto got = replies("x1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Done: the stand-in model answered."), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("for shortcuts"), std::string::npos) << got[0];

  // Gemini's screen after it restarted itself holds no answer at all.
  auto gemini = hooktest::addSession(*m, "g1", "bash", "gemini", "Gemini box", kCols, kRows);
  gemini->record().update([&](session::RunInfo& rec) { rec.harnessId = "gemini"; });
  hooktest::feed(*gemini, realCLIFixture("screen-gemini-trust-answered.bin"));
  gemini->noteInput(util::now());  // the trust answer
  clock.advance(1ms);
  hooktest::feed(*gemini, realCLIFixture("screen-gemini-restart.bin"));
  auto fromGemini = replies("g1");
  EXPECT_TRUE(fromGemini.empty()) << fromGemini.front();
}

TEST(RealCLIHookPayloads, EachHarnessReportsInItsOwnWords) {
  struct Case {
    const char* fixture;
    const char* type;
    const char* summary;
  } cases[] = {
      {"hooks-claude-stop.json", "done", "Done: the stand-in model answered."},
      {"hooks-gemini-after-agent.json", "done", "Done: the stand-in model answered."},
      {"hooks-claude-notification.json", "approval", "Claude needs your permission"},
      {"hooks-gemini-notification.json", "approval", "Tool Confirm Shell Command requires execution"},
  };
  for (const auto& c : cases) {
    json body = json::parse(hookBody(c.fixture));
    EXPECT_EQ(body["type"], c.type) << c.fixture;
    EXPECT_EQ(body["summary"], c.summary) << c.fixture;
  }
  // Codex's notify passes its event as the last argument.
  const std::string notify = realCLIFixture("hooks-codex-notify.json");
  auto ev = eventFromArguments({notify});
  ASSERT_TRUE(ev);
  json body = json::parse(util::jsonEncode(hookEmitBody({notify}, "s1", &*ev)));
  EXPECT_EQ(body["type"], "done");
  EXPECT_EQ(body["summary"], "Done: the stand-in model answered.");
  EXPECT_EQ(body["harness_session_id"], "01a2842c-a677-7960-bcd0-bc899db76f15");
  EXPECT_FALSE(ev->helperTurn);
  // The turn in which Codex names the conversation is not the user's turn:
  // it only marks the session as one whose harness reports by itself.
  const std::string title = realCLIFixture("hooks-codex-notify-title.json");
  auto helper = eventFromArguments({title});
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->helperTurn);
  json meta = json::parse(util::jsonEncode(hookEmitBody({title}, "s1", &*helper)));
  EXPECT_EQ(meta["type"], "meta");
  EXPECT_EQ(meta["summary"], "");
  // A JSON value given to an option is that option's value, not an event.
  EXPECT_FALSE(eventFromArguments({"--summary", notify}));
  EXPECT_FALSE(eventFromArguments({"--type", "done"}));
}

}  // namespace
