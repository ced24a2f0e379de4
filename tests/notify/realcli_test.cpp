// The hosted CLIs as they are today, from screens and hook payloads captured
// off the installed Claude Code, Codex and Gemini CLI: their permission
// prompts are seen and quoted by their question line, one prompt is one
// approval, and an approval ends once the harness moves on, whether the
// prompt was answered here, at the PC, or not at all.
#include <gtest/gtest.h>

#include "hook_test_support.hpp"
#include "notify/excerpts.hpp"
#include "notify/hook_emit.hpp"
#include "notify/hook_endpoint.hpp"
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
