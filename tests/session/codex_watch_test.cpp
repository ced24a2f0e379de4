// The Codex transcript capture and lifecycle guard: the guard's tick rules
// with synthetic times, the capture over rollout files, and the guard over
// a real console running the fake codex.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "fixtures/fakecli.hpp"
#include "session/codex_watch.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session_test_support.hpp"
#include "util/strings.hpp"

namespace {

namespace fs = std::filesystem;
using Action = session::CodexGuardState::Action;
using namespace std::chrono_literals;

// The id the fake codex is told to use in the console tests, so the resume line expected after a
// kill is built from it; the capture tests put it in a rollout.
const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CodexGuardRules, ActsOnlyAfterASeenProcessIsGoneLongEnough) {
  util::SteadyTime t0{std::chrono::hours(1)};
  // Never seen: nothing however long it stays missing.
  session::CodexGuardState never;
  // Twenty ticks 500 ms apart cover 9.5 s, far beyond the 1.5 s after which a process that was
  // seen counts as gone.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(never.tick(t0 + i * 500ms, false), Action::Wait);

  // Missing for one tick only, then back: nothing.
  session::CodexGuardState g;
  EXPECT_EQ(g.tick(t0, true), Action::Wait);
  EXPECT_EQ(g.tick(t0 + 500ms, false), Action::Wait);
  // Seeing Codex again must wipe the miss at 500 ms. If that miss still counted, the tick at 2500
  // ms would be the fourth and 2 s after the first, and would resume too early.
  EXPECT_EQ(g.tick(t0 + 1000ms, true), Action::Wait);
  // Gone: acts on the fourth missing tick (1.5 s after the first).
  EXPECT_EQ(g.tick(t0 + 1500ms, false), Action::Wait);
  EXPECT_EQ(g.tick(t0 + 2000ms, false), Action::Wait);
  EXPECT_EQ(g.tick(t0 + 2500ms, false), Action::Wait);
  EXPECT_EQ(g.tick(t0 + 3000ms, false), Action::Resume);
  // No command could be built: the next tick tries again.
  g.retryLater(t0 + 3000ms);
  // retryLater keeps the verdict that Codex is gone, so 500 ms later the guard asks for a resume
  // again without another 1.5 s of misses.
  EXPECT_EQ(g.tick(t0 + 3500ms, false), Action::Resume);
  // resumed also forgets that Codex was seen: the tick at 6000 ms comes 2.5 s later, long enough
  // for a seen process, and still waits.
  g.resumed(t0 + 3500ms);
  // After a typed resume Codex must be seen again.
  EXPECT_EQ(g.tick(t0 + 6000ms, false), Action::Wait);
}

TEST(CodexGuardRules, PausesAtTheFourthExitWithinTenMinutes) {
  util::SteadyTime t{std::chrono::hours(1)};
  session::CodexGuardState g;
  // One exit: seen at `at`, first missed 500 ms later and judged at 2000 ms. Two missing ticks
  // suffice here, so it is the 1.5 s between them that counts and not the number of ticks.
  auto crash = [&](util::SteadyTime at) {
    g.tick(at, true);
    g.tick(at + 500ms, false);
    return g.tick(at + 2000ms, false);
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(crash(t + i * 1min), Action::Resume);
    // The three resumes are recorded at 0:02, 1:02 and 2:02 after t, so the verdict at 4:02 finds
    // all of them within ten minutes and pauses.
    g.resumed(t + i * 1min + 2000ms);
  }
  EXPECT_EQ(crash(t + 4min), Action::Pause);
  // Ten minutes after the first typed resume it counts no more.
  session::CodexGuardState h;
  for (int i = 0; i < 3; ++i) {
    h.tick(t + i * 1min, true);
    h.tick(t + i * 1min + 500ms, false);
    ASSERT_EQ(h.tick(t + i * 1min + 2000ms, false), Action::Resume);
    h.resumed(t + i * 1min + 2000ms);
  }
  h.tick(t + 10min + 1000ms, true);
  h.tick(t + 10min + 1500ms, false);
  // This verdict falls at 10:03. The resume of 0:02 is then 10 minutes and 1 second old and drops
  // out, which leaves two, one short of a pause.
  EXPECT_EQ(h.tick(t + 10min + 3000ms, false), Action::Resume);
}

void putRollout(const std::string& root, const std::string& name, const std::string& id, const std::string& cwd) {
  std::string p = root + "/2026/01/02/" + name;
  fs::create_directories(fs::path(p).parent_path());
  // The id and folder go into the JSON unescaped, so they must hold no quotes or backslashes. The
  // stream is a temporary, so the file is written and closed by the end of the statement.
  std::ofstream(p) << R"({"type":"session_meta","payload":{"id":")" << id << R"(","cwd":")" << cwd
                   << R"(","originator":"codex-tui","source":"cli"}})"
                   << "\n";
}

class CaptureTest : public ::testing::Test {
 protected:
  fakecli::FakeTools tools;
  // This and the next member are initialised from tools, so tools has to stay declared ahead of
  // them.
  std::string root = tools.home() + "/.codex/sessions";
  std::string ws = tools.home();
  session::SessionPtr codexSession() {
    session::SessionOptions options;
    options.codexWatch.capturePoll = 20ms;
    // The tests that expect no adoption sleep 900 ms to outlast this window; raise it and those
    // sleeps must grow too.
    options.codexWatch.captureWindow = 600ms;
    options.codexWatch.guardTick = 500ms;
    auto s = sesstest::bareSession(80, 24, term::kRingMinBytes, options);
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = "codex";
      rec.provider = "openai";
      rec.workspace = ws;
      rec.run = "codex --no-alt-screen";
    });
    return s;
  }
  std::string transcript(session::Session& s) { return s.record().transcriptPath(); }
};

TEST_F(CaptureTest, AdoptsTheOnlyNewRolloutOfTheFolder) {
  // Same folder but present before the capture starts. If it counted as new, there would be two
  // candidates and nothing would be adopted.
  putRollout(root, "rollout-old-" + kU1 + ".jsonl", kU1, ws);
  auto s = codexSession();
  s->startCodexTranscriptCapture();
  // New, but its cwd is another folder, so it must not compete with the rollout that follows.
  putRollout(root, "rollout-other.jsonl", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "/elsewhere");
  putRollout(root, "rollout-new.jsonl", "7c9e6679-7425-40de-944b-e07fc1f90ae8", ws);
  EXPECT_TRUE(sesstest::waitFor([&] { return transcript(*s) == root + "/2026/01/02/rollout-new.jsonl"; }, 3s));
}

TEST_F(CaptureTest, TwoNewRolloutsAdoptNothingAndANewerCaptureRetiresTheOld) {
  auto s = codexSession();
  s->startCodexTranscriptCapture();
  putRollout(root, "rollout-a.jsonl", "7c9e6679-7425-40de-944b-e07fc1f90ae1", ws);
  putRollout(root, "rollout-b.jsonl", "7c9e6679-7425-40de-944b-e07fc1f90ae2", ws);
  // Waits past the 600 ms window, so an empty path means the capture decided against both and not
  // that it was still looking.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(transcript(*s), "");

  auto t = codexSession();
  t->startCodexTranscriptCapture();
  // Called before any rollout of this capture exists, so what is tested is the retirement and not
  // a race with an adoption.
  t->harnessWatch().newCodexCapture();  // a revival's capture took over
  // The one new rollout of the folder since this capture began, which would be adopted had the
  // capture not been retired. The id in its name also serves the resume case below.
  putRollout(root, "rollout-c-7c9e6679-7425-40de-944b-e07fc1f90ae3.jsonl", "7c9e6679-7425-40de-944b-e07fc1f90ae3", ws);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(transcript(*t), "");

  // A resume line names its rollout directly.
  auto r = codexSession();
  r->record().update(
      [](session::RunInfo& rec) { rec.run = "codex resume 7c9e6679-7425-40de-944b-e07fc1f90ae3 --no-alt-screen"; });
  r->startCodexTranscriptCapture();
  // Checked without waiting: with an id in the run line, the path is set before
  // startCodexTranscriptCapture returns.
  EXPECT_EQ(transcript(*r), root + "/2026/01/02/rollout-c-7c9e6679-7425-40de-944b-e07fc1f90ae3.jsonl");
  // Not a Codex session: nothing.
  auto c = codexSession();
  const std::string resumeRun = r->record().get().run;
  c->record().update([&](session::RunInfo& rec) {
    // The run line is the one that just led to an adoption, so the harness id, which differs in
    // case, and the provider must be what stops it here.
    rec.harnessId = "Codex";
    rec.provider = "claude";
    rec.run = resumeRun;
  });
  c->startCodexTranscriptCapture();
  EXPECT_EQ(transcript(*c), "");
}

// The fake codex in a real console, killed under the guard.
class GuardConsoleTest : public CaptureTest {
 protected:
  void SetUp() override {
    m->newSessions.codexWatch.capturePoll = 50ms;
    m->newSessions.codexWatch.captureWindow = 5000ms;
    m->newSessions.codexWatch.guardTick = 100ms;
    // The callback holds its own shared pointer, so it stays valid even if the guard ticks after
    // the fixture is gone. The flag is set and not cleared: one sighting is enough.
    m->newSessions.codexWatch.guardTicked = [seen = seen](bool found) {
      if (found) *seen = true;
    };
    m->newSessions.codexWatch.guardEnded = [ended = ended] { *ended = true; };
    tools.add("codex");
    // Settings inherited from the environment of the test run must not count: CODEX_HOME would
    // move the rollouts away from root, and TARVIK_CODEX_GUARD=0 would keep the guard off.
    tools.set("CODEX_HOME", std::nullopt);
    tools.set("FAKECLI_CODEX_SESSION_ID", kU1);
    tools.set("TARVIK_CODEX_GUARD", std::nullopt);
    tools.set("QZ_HARNESS_RESUME", std::nullopt);
    tools.set("SHELL", "/bin/bash");  // an interactive, not a login, shell keeps the PATH
  }
  session::SessionPtr start() {
    auto s = *m->Create("cmd", "t", ws, "codex --no-alt-screen", 100, 30);
    s->setIdentity("codex", "", "", "");
    // Started before the command is typed, so that the rollout Codex writes counts as new.
    s->startCodexTranscriptCapture();
    (void)s->writeRaw("codex --no-alt-screen\r");
    s->startCodexLifecycleGuard();
    return s;
  }
  // The pids of the fake codex runs, from its log.
  std::vector<pid_t> codexPids() {
    std::vector<pid_t> out;
    std::ifstream f(tools.log() + "/codex.log");
    std::string line;
    while (std::getline(f, line)) {
      auto parts = util::split(line, "\t");
      // The third field is the pid. Lines with fewer than four fields are skipped, and a pid that
      // cannot be read becomes 0, which the caller must rule out.
      if (parts.size() >= 4 && parts[0] == "argv") out.push_back(pid_t(util::parseInt(parts[2]).value_or(0)));
    }
    return out;
  }
  std::vector<std::string> argvLines() {
    std::vector<std::string> out;
    for (auto& [kind, data] : tools.logOf("codex"))
      if (kind == "argv") out.push_back(data);
    return out;
  }
  std::string screen(session::Session& s) { return s.ringText(); }
  // Whether a tick of the guard found Codex running, and whether it ended.
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  session::ManagerPtr m = session::NewManager();
};

TEST_F(GuardConsoleTest, AKilledCodexIsResumedWithTheSameConversation) {
  auto s = start();
  ASSERT_TRUE(sesstest::waitFor([&] { return !transcript(*s).empty(); }, 10s)) << screen(*s);
  ASSERT_TRUE(sesstest::waitFor([&] { return codexPids().size() == 1; }, 10s)) << screen(*s);
  // The guard acts only on a process it has seen, so a kill before its first sighting would never
  // lead to a resume.
  ASSERT_TRUE(sesstest::waitFor([&] { return seen->load(); }, 30s)) << screen(*s);  // the guard saw it running
  pid_t pid = codexPids()[0];
  // kill() with pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(sesstest::waitFor([&] { return argvLines().size() == 2; }, 10s)) << screen(*s);
  EXPECT_EQ(argvLines()[1], "resume " + kU1 + " --no-alt-screen");
  EXPECT_NE(screen(*s).find("[tarvik] ChatGPT closed unexpectedly; resuming the same conversation..."),
            std::string::npos);
  EXPECT_EQ(s->turnStateSnapshot().first, "running");
  m->Remove(s->ID);
}

TEST_F(GuardConsoleTest, AnExitRequestStopsTheGuard) {
  auto s = start();
  ASSERT_TRUE(sesstest::waitFor([&] { return codexPids().size() == 1; }, 10s)) << screen(*s);
  ASSERT_TRUE(sesstest::waitFor([&] { return seen->load(); }, 30s)) << screen(*s);
  // Blanks around the command and capital letters must not keep it from being taken as an exit
  // request.
  s->WriteSubmit("  /QUIT ", true);
  // The guard ends with the console still there; one that went on would
  // resume Codex once it is gone.
  EXPECT_TRUE(sesstest::waitFor([&] { return ended->load(); }, 30s)) << screen(*s);
  EXPECT_EQ(argvLines().size(), 1u);
  EXPECT_EQ(screen(*s).find("[tarvik]"), std::string::npos);
  m->Remove(s->ID);
}

TEST_F(GuardConsoleTest, NoGuardForOtherLinesOrWhenSwitchedOff) {
  auto s = *m->Create("cmd", "t", ws, "codex exec fix", 100, 30);
  s->setIdentity("codex", "", "", "");
  s->startCodexLifecycleGuard();
  // Generation 0 means no guard was started: a `codex exec` line is not one to resume.
  EXPECT_EQ(s->harnessWatch().codexGuardGeneration(), 0u);
  // From here the line qualifies, so the environment variable alone decides between the next two
  // results.
  s->record().update([&](session::RunInfo& rec) { rec.run = "codex"; });
  tools.set("TARVIK_CODEX_GUARD", "0");
  s->startCodexLifecycleGuard();
  EXPECT_EQ(s->harnessWatch().codexGuardGeneration(), 0u);
  tools.set("TARVIK_CODEX_GUARD", "1");
  s->startCodexLifecycleGuard();
  EXPECT_EQ(s->harnessWatch().codexGuardGeneration(), 1u);
  m->Remove(s->ID);
}

}  // namespace
