// The screen watchers driven pass by pass with a fake clock: replies of AI
// harnesses (none for shells, none while busy, one per input), questions on
// the rising edge of a prompt, turn settling, and idle "done" events.
#include <gtest/gtest.h>

#include "hook_test_support.hpp"
#include "notify/watchers.hpp"
#include "util/clock.hpp"

using namespace notify;
using namespace std::chrono_literals;

namespace {

// With both cooldowns at zero, a second reply or question can be missing only because a watcher
// held it back, which is what these tests count. The window for "done" events is not touched.
std::unique_ptr<notifier> notifierWithoutCooldowns() {
  NotifierConfig cfg;
  cfg.startExpiry = false;
  cfg.replyCooldown = 0s;
  cfg.questionCooldown = 0s;
  return std::make_unique<notifier>(std::move(cfg));
}

// 10 lines of 50 bytes: 500 bytes of answer.
std::string answerText() {
  // Each line is 12 + 1 + 36 + 2 = 51 bytes, 510 in all, well over the 200 bytes a reply needs.
  std::string out;
  for (int i = 0; i < 10; ++i) out += "answer line " + std::to_string(i) + std::string(36, '.') + "\r\n";
  return out;
}

// Drives the watcher passes by hand: a test feeds a session, advances the clock and runs one pass,
// so no thread or real waiting is involved. Member order matters: the fake clock is in place
// before the notifier is built, and the manager, declared last, goes first.
class Watchers : public ::testing::Test {
 protected:
  void SetUp() override { m = session::NewManager(); }

  // A committed input, then the output a millisecond later.
  void inputThenOutput(session::Session& s, std::string_view out) {
    // The input carries wall time while the scans are given steady time. The millisecond puts the
    // output strictly after the input, and it also counts when working out the limits in the tests
    // below.
    s.noteInput(util::now());
    clock.advance(1ms);
    hooktest::feed(s, out);
  }
  std::vector<Event> ofType(const std::string& type) {
    std::vector<Event> out;
    for (auto& e : n->snapshot(true))
      if (e.Type == type) out.push_back(e);
    return out;
  }
  void scanReplies(const replySettings& cfg = {}) { replyScan(*n, *m, util::steadyNow(), cfg, "pc"); }
  void scanQuestions() { questionScanSessions(*n, *m, util::steadyNow(), "pc", true); }

  util::FakeClock clock;
  util::ScopedClock useClock{clock};
  std::unique_ptr<notifier> n = notifierWithoutCooldowns();
  session::ManagerPtr m;
};

// The harness ID decides first, then the provider, then the shell name. So "bash" as harness loses
// despite the provider "claude", while "codex" wins over the shell "bash". Names are compared
// without regard to case or outer spaces, and a zsh or unnamed shell counts as eligible.
TEST(WatcherSettings, EligibilityTable) {
  struct Case {
    const char *harness, *provider, *shell;
    bool want;
  } cases[] = {
      {"", "", "powershell", false},   {"", "", "bash", false},     {"", "", "wsl", false},
      {"", "", "cmd", false},          {"", "", "zsh", true},       {"", "", "", true},
      {"", "claude", "bash", true},    {"codex", "", "bash", true}, {"bash", "claude", "zsh", false},
      {"", " PowerShell ", "", false}, {"", "wsl", "zsh", false},   {"WSL-Bash", "", "", false},
  };
  for (const auto& c : cases) {
    session::Session s;
    s.record().update([&](session::RunInfo& rec) {
      rec.harnessId = c.harness;
      rec.provider = c.provider;
    });
    s.Shell = c.shell;
    EXPECT_EQ(heuristicReplyEligible(&s), c.want) << c.harness << "/" << c.provider << "/" << c.shell;
  }
  EXPECT_FALSE(heuristicReplyEligible(nullptr));
}

TEST(WatcherSettings, EnvironmentAndIdlePeriod) {
  {
    // Zero means different things here: for the byte minimum it is unusable and falls back to 200,
    // but for the replies per input it is kept and means no limit. "true" does not switch replies
    // off; the block below shows "1" doing so for questions.
    env::ScopedOverride a("QZ_REPLY_MIN_BYTES", "0"), b("QZ_REPLY_QUIET_SECONDS", "x"),
        c("QZ_REPLY_MAX_PER_INPUT", "0"), d("QZ_REPLY_OFF", "true");
    replySettings s = replySettingsFromEnv();
    EXPECT_EQ(s.minBytes, 200);
    EXPECT_EQ(s.quiet, 3s);
    EXPECT_EQ(s.maxPerInput, 0);
    EXPECT_FALSE(s.replyOff);
  }
  {
    env::ScopedOverride c("QZ_REPLY_MAX_PER_INPUT", "-1"), d("QZ_QUESTION_OFF", "1");
    replySettings s = replySettingsFromEnv();
    // A negative limit falls back to one reply per input, not to unlimited.
    EXPECT_EQ(s.maxPerInput, 1);
    EXPECT_TRUE(s.questionOff);
  }
  for (const char* bad : {"", "0", "-3", "ten"}) {
    env::ScopedOverride i("QZ_IDLE_SECONDS", bad);
    // Zero stands for an unset or unusable idle time.
    EXPECT_EQ(idleSecondsFromEnv(), 0) << bad;
  }
  // The period is a third of the idle time, but not under 2 s: 30 s gives 10 s, 3 s would give 1 s
  // and is raised to 2 s, and 10 s gives 3.333333333 s, so the division keeps nanoseconds.
  EXPECT_EQ(idleWatcherPeriod(30), 10s);
  EXPECT_EQ(idleWatcherPeriod(3), 2s);
  EXPECT_EQ(idleWatcherPeriod(10), std::chrono::nanoseconds(3'333'333'333));
}

TEST_F(Watchers, OneReplyPerInputForAHarnessNoneForAShell) {
  auto claude = hooktest::addSession(*m, "s1", "bash", "claude", "Fix bug");
  auto shell = hooktest::addSession(*m, "s2", "bash");
  inputThenOutput(*claude, answerText());
  inputThenOutput(*shell, answerText());

  // The first output is 2.901 s old at this scan, because feeding the second session took another
  // millisecond. The next step makes it 3.101 s.
  clock.advance(2900ms);
  scanReplies();
  EXPECT_TRUE(ofType("reply").empty());  // not quiet for 3 s yet
  clock.advance(200ms);
  scanReplies();
  auto replies = ofType("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Session, "s1");
  EXPECT_EQ(replies[0].Host, "pc");
  EXPECT_EQ(replies[0].SessionName, "Fix bug");
  EXPECT_EQ(replies[0].Summary.rfind("Fix bug: ", 0), 0u) << replies[0].Summary;
  EXPECT_NE(replies[0].Summary.find("answer line 9"), std::string::npos);
  EXPECT_EQ(hooktest::turnOf(*claude), "done");
  // The shell had the same output and silence; the reply scan passes it over and leaves its turn
  // alone as well.
  EXPECT_EQ(hooktest::turnOf(*shell), "running");

  // More output of the same input: no second reply by default.
  hooktest::feed(*claude, answerText());
  // Size and silence would both allow a reply here, so the limit of one per input is what stops
  // it.
  clock.advance(4s);
  scanReplies();
  EXPECT_EQ(ofType("reply").size(), 1u);
  // A new input starts a new count.
  inputThenOutput(*claude, answerText());
  // Exactly 3 s of silence is enough; the limit is inclusive.
  clock.advance(3s);
  scanReplies();
  EXPECT_EQ(ofType("reply").size(), 2u);
}

TEST_F(Watchers, NoLimitNeedsFurtherBytesAndQuiet) {
  auto s = hooktest::addSession(*m, "s1", "bash", "claude");
  replySettings cfg;
  cfg.maxPerInput = 0;
  inputThenOutput(*s, answerText());
  clock.advance(3s);
  scanReplies(cfg);
  ASSERT_EQ(ofType("reply").size(), 1u);
  hooktest::feed(*s, std::string(150, 'x'));  // below the 200 further bytes
  clock.advance(3s);
  scanReplies(cfg);
  EXPECT_EQ(ofType("reply").size(), 1u);
  // Adds 2 + 60 + 2 = 64 bytes to the 150 before, 214 in all. The reply that follows shows that
  // bytes add up since the last reply and are not dropped by a scan that raised nothing.
  hooktest::feed(*s, "\r\n" + std::string(60, 'y') + "\r\n");
  clock.advance(3s);
  scanReplies(cfg);
  EXPECT_EQ(ofType("reply").size(), 2u);
}

TEST_F(Watchers, BusyScreenHintBlocksTheReply) {
  auto s = hooktest::addSession(*m, "s1", "bash", "claude");
  // The escape codes clear the screen, so just the busy line remains visible. Size and 5 s of
  // silence are both met, which leaves the screen hint as the sole reason for no reply.
  inputThenOutput(*s, answerText() + "\x1b[2J\x1b[H* Thinking\xE2\x80\xA6 (12s) esc to interrupt\r\n");
  clock.advance(5s);
  scanReplies();
  EXPECT_TRUE(ofType("reply").empty());
  EXPECT_EQ(hooktest::turnOf(*s), "running");
  // The settler keeps a busy turn running too.
  turnStatePass(*m, util::steadyNow());
  EXPECT_EQ(hooktest::turnOf(*s), "running");
}

TEST_F(Watchers, HookManagedSessionsGetNoReplies) {
  auto s = hooktest::addSession(*m, "s1", "bash", "claude");
  // Output and timing are those that raise a reply elsewhere, so the mark alone makes the
  // difference. It has to be set before the scan.
  n->markHookManaged("s1");
  inputThenOutput(*s, answerText());
  clock.advance(3s);
  scanReplies();
  EXPECT_TRUE(ofType("reply").empty());
}

TEST_F(Watchers, SpinnerOnlyOutputCountsTheReplyButRaisesNothing) {
  auto s = hooktest::addSession(*m, "s1", "bash", "claude");
  std::string spin;
  for (int i = 0; i < 12; ++i)
    for (const char* f :
         {"\xE2\xA0\x8B working", "\xE2\xA0\x99 working", "\xE2\xA0\xB9 working", "\xE2\xA0\xB8 working"})
      spin += std::string(f) + "\r\n";
  // 48 lines of 13 bytes are 624 bytes, so the size check passes. Nothing is raised because no
  // text is left for a summary once the spinner lines are taken out.
  inputThenOutput(*s, spin);
  clock.advance(3s);
  scanReplies();
  EXPECT_TRUE(ofType("reply").empty());
  EXPECT_EQ(hooktest::turnOf(*s), "done");
  std::lock_guard lk(s->mu);
  // The empty reply still uses up the one allowed for this input, and the turn is settled as done.
  EXPECT_EQ(s->repliesSinceInput, 1);
}

TEST_F(Watchers, OneQuestionPerRisingEdge) {
  // No harness and no provider: a plain shell gets no replies, but its questions are reported.
  auto s = hooktest::addSession(*m, "s1", "bash", "", "Deploy");
  inputThenOutput(*s, "Run the migration?\r\nDo you want to proceed\r\n\xE2\x9D\xAF 1. Yes\r\n  2. No\r\n");
  scanQuestions();
  auto qs = ofType("question");
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].State, "waiting_approval");
  EXPECT_EQ(qs[0].Summary.rfind("Deploy: ", 0), 0u) << qs[0].Summary;
  EXPECT_NE(qs[0].Summary.find("Do you want to proceed"), std::string::npos);
  EXPECT_EQ(hooktest::turnOf(*s), "waiting");

  clock.advance(1s);
  scanQuestions();             // unchanged screen: skipped
  hooktest::feed(*s, "\r\n");  // changed screen, prompt still there
  clock.advance(1s);
  scanQuestions();
  EXPECT_EQ(ofType("question").size(), 1u);

  hooktest::feed(*s, "\x1b[2J\x1b[Hworking\r\n");  // the prompt leaves
  clock.advance(1s);
  // This scan is needed to see the screen without the prompt and lower questionOnScreen. Without
  // it the next prompt would look like the old one still standing, and no second question would be
  // raised.
  scanQuestions();
  {
    std::lock_guard lk(s->mu);
    EXPECT_FALSE(s->questionOnScreen);
  }
  hooktest::feed(*s, "Continue? (y/n)\r\n");
  clock.advance(1s);
  scanQuestions();
  EXPECT_EQ(ofType("question").size(), 2u);
}

// Three ways a turn settles: output followed by 3 s of silence is done, an input without any
// output is idle after 20 s, and a prompt on the screen is waiting at once, with no quiet time
// needed.
TEST_F(Watchers, TurnSettling) {
  auto quiet = hooktest::addSession(*m, "s1", "bash", "claude");
  auto silent = hooktest::addSession(*m, "s2", "bash", "claude");
  auto prompt = hooktest::addSession(*m, "s3", "bash", "claude");
  inputThenOutput(*quiet, "thinking about it\r\n");
  silent->noteInput(util::now());
  inputThenOutput(*prompt, "Proceed? [y/N]\r\n");
  // The system time set back an hour stretches no quiet time: intervals
  // are steady.
  clock.stepWall(-1h);

  clock.advance(2900ms);
  turnStatePass(*m, util::steadyNow());
  EXPECT_EQ(hooktest::turnOf(*quiet), "running");
  EXPECT_EQ(hooktest::turnOf(*prompt), "waiting");
  // The output of quiet is now 3.001 s old. silent has waited as long but printed nothing, so it
  // stays running.
  clock.advance(100ms);
  turnStatePass(*m, util::steadyNow());
  EXPECT_EQ(hooktest::turnOf(*quiet), "done");
  EXPECT_EQ(hooktest::turnOf(*silent), "running");
  clock.advance(16900ms);  // 19.9 s after the input
  turnStatePass(*m, util::steadyNow());
  EXPECT_EQ(hooktest::turnOf(*silent), "running");
  // Brings silent to 20.001 s after its input, just past the limit.
  clock.advance(100ms);
  turnStatePass(*m, util::steadyNow());
  EXPECT_EQ(hooktest::turnOf(*silent), "idle");
  // The settler raises no events of its own.
  EXPECT_TRUE(n->snapshot(true).empty());
}

TEST_F(Watchers, IdleDoneOncePerSilence) {
  auto s = hooktest::addSession(*m, "s1", "bash");
  hooktest::addSession(*m, "s2", "bash");  // never printed: nothing
  hooktest::feed(*s, "build finished\r\n");
  // Silence is measured on the steady clock, so setting the wall time back must not delay the
  // event at 30 s.
  clock.stepWall(-1h);
  clock.advance(29s);
  idlePass(*n, *m, util::steadyNow(), 30s);
  EXPECT_TRUE(ofType("done").empty());
  clock.advance(1s);
  idlePass(*n, *m, util::steadyNow(), 30s);
  ASSERT_EQ(ofType("done").size(), 1u);
  EXPECT_EQ(ofType("done")[0].Session, "s1");
  // A minute more of the same silence raises nothing new; it takes fresh output to start another
  // one.
  clock.advance(60s);
  idlePass(*n, *m, util::steadyNow(), 30s);
  EXPECT_EQ(ofType("done").size(), 1u);
  // New output rearms it (after the notifier's own 15 s done window).
  hooktest::feed(*s, "more\r\n");
  clock.advance(30s);
  idlePass(*n, *m, util::steadyNow(), 30s);
  EXPECT_EQ(ofType("done").size(), 2u);
}

TEST_F(Watchers, TailExcerptStartsAfterACutLine) {
  auto s = hooktest::addSession(*m, "s1", "bash");
  // The tail is cut somewhere inside the long line of "a". What remains of that line is dropped,
  // so an excerpt does not open in the middle of a line.
  hooktest::feed(*s, std::string(5000, 'a') + "\r\nfirst full line\r\nlast line\r\n");
  {
    // outputTailLocked is called with the session's mu held; tailExcerpt below is called after the
    // lock is released.
    std::lock_guard lk(s->mu);
    std::string tail = outputTailLocked(*s);
    EXPECT_EQ(tail.rfind("first full line", 0), 0u);
  }
  // Line breaks become single spaces in the excerpt.
  EXPECT_EQ(tailExcerpt(*s, 300), "first full line last line");
}

TEST_F(Watchers, HermesProviderInAnyCaseGetsTheHermesScreenExcerpt) {
  const std::string screen = "Hermes\r\n\xE2\x94\x8A Reading tool foo\r\nDone, see notes.md\r\n";
  // The match ignores case and accepts a longer name such as "HERMES-agent". The header and the
  // marked tool line are left out, so just the answer remains.
  for (const char* provider : {"hermes", "Hermes", "HERMES-agent"}) {
    auto s = hooktest::addSession(*m, std::string("h-") + provider, "bash", provider);
    hooktest::feed(*s, screen);
    EXPECT_EQ(tailExcerpt(*s, 220), "Done, see notes.md") << provider;
  }
}

}  // namespace
