// Readiness of a launched harness: ready signals, start-up screens, the 12 s
// fallback on the process clock and the timer wait of harnesses without
// signals.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "net/event_loop.hpp"
#include "net/worker_pool.hpp"
#include "realcli_fixtures.hpp"
#include "runs/run_seeding.hpp"
#include "session/session_start.hpp"
#include "session/session_test_support.hpp"
#include "util/clock.hpp"
#include "util/eventually.hpp"

namespace runs {
namespace {

using namespace std::chrono_literals;

// What the product's seeding made of a session's screen: a run without a
// launch line waits for the harness that is there, then types its task.
// Submitted with the ready wait's reason, or stopped with what stopped it.
ReadyAnswer seedOutcome(const session::SessionPtr& s) {
  seedAgentRunWithInit(s, "", "", "the task", "");
  session::RunInfo rec = s->record().get();
  return {rec.taskState == "submitted", rec.taskSubmitSource};
}

// Declared after a test's clock and before its session: a run stopped at a
// question follows its harness until the session goes, reading the clock,
// so the test's clock stays until that follow has ended.
struct SeedersEndBeforeTheClock {
  ~SeedersEndBeforeTheClock() { EXPECT_TRUE(waitSeedersDone(10s)); }
};

session::SessionPtr harnessSession(const std::string& harnessID, const std::string& screen,
                                   session::SessionOptions options = {}) {
  auto s = sesstest::bareSession(100, 30, term::kRingMinBytes, std::move(options));
  s->record().update([&](session::RunInfo& rec) { rec.harnessId = harnessID; });
  if (!screen.empty()) sesstest::feed(*s, screen);
  return s;
}

TEST(Seeding, StartupGates) {
  struct Case {
    const char* text;
    const char* gate;
  } cases[] = {
      {"Hooks need review", "hooks_trust"},
      {"Do you trust the files in this folder?", "workspace_trust"},
      {"Terms of Service & Data Use", "provider_terms"},
      {"terms of service ... [Done]", "provider_terms"},
      {"Enter Gemini API Key", "provider_auth"},
      {"Select a login method", "provider_auth"},
      {"[Next] navigate enter confirm", "provider_onboarding"},
      {"[Next] navigate", ""},
      {"Welcome to Claude Code", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agentStartupGate(c.text), c.gate) << c.text;
}

TEST(Seeding, ReadinessTable) {
  struct Case {
    const char* harness;
    const char* screen;
    bool ready;
    const char* reason;
  } cases[] = {
      {"claude-code", "Welcome to Claude Code\r\n? for shortcuts\r\n> ", true, "ready_signal"},
      {"claude-code", "Do you trust the files in this folder?\r\n 1. Yes", false, "workspace_trust"},
      // A gate wins over a ready signal on the same screen.
      {"claude-code", "? for shortcuts\r\nDo you trust this workspace", false, "workspace_trust"},
  };
  for (const auto& c : cases) {
    auto s = harnessSession(c.harness, c.screen);
    ReadyAnswer a = seedOutcome(s);
    EXPECT_EQ(a.ready, c.ready) << c.screen;
    EXPECT_EQ(a.reason, c.reason) << c.screen;
  }
}

std::string realScreen(const std::string& name) {
  std::ifstream f(realCLIPath(name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// The first screens of today's Claude Code, Codex and Gemini CLI, as their
// terminals received them: each question before the prompt stops the
// seeding with its name, each prompt lets it go on.
TEST(Seeding, TodaysStartupScreens) {
  struct Case {
    const char* harness;
    const char* file;
    bool ready;
    const char* reason;
  } cases[] = {
      {"claude-code", "screen-claude-trust.bin", false, "workspace_trust"},
      {"claude-code", "screen-claude-apikey.bin", false, "provider_auth"},
      {"claude-code", "screen-claude-onboarding.bin", false, "provider_onboarding"},
      {"claude-code", "screen-claude-ready.bin", true, "ready_signal"},
      {"codex", "screen-codex-trust.bin", false, "workspace_trust"},
      {"codex", "screen-codex-signin.bin", false, "provider_auth"},
      {"codex", "screen-codex-ready.bin", true, "ready_signal"},
      {"gemini", "screen-gemini-trust.bin", false, "workspace_trust"},
      {"gemini", "screen-gemini-auth.bin", false, "provider_auth"},
      {"gemini", "screen-gemini-ready.bin", true, "ready_signal"},
  };
  for (const auto& c : cases) {
    auto s = sesstest::bareSession(120, 30);
    s->record().update([&](session::RunInfo& rec) { rec.harnessId = c.harness; });
    sesstest::feed(*s, realScreen(c.file));
    ReadyAnswer a = seedOutcome(s);
    EXPECT_EQ(a.ready, c.ready) << c.file << "\n" << s->previewText(30);
    EXPECT_EQ(a.reason, c.reason) << c.file << "\n" << s->previewText(30);
  }
}

// Gemini CLI draws its input box, then the trust question over it: the
// ready signal counts only once the screen has settled, and a question drawn
// before that wins. A settled prompt is ready.
TEST(Seeding, AQuestionDrawnJustAfterThePromptWins) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  SeedersEndBeforeTheClock seeders;
  auto s = sesstest::bareSession(120, 30);
  s->record().update([&](session::RunInfo& rec) { rec.harnessId = "gemini"; });
  sesstest::feed(*s, realScreen("screen-gemini-ready.bin"));
  auto f = std::async(std::launch::async, [&] { return seedOutcome(s); });
  EXPECT_EQ(f.wait_for(400ms), std::future_status::timeout);
  sesstest::feed(*s, "\x1b[2J\x1b[H" + realScreen("screen-gemini-trust.bin"));
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  ReadyAnswer a = f.get();
  EXPECT_FALSE(a.ready);
  EXPECT_EQ(a.reason, "workspace_trust");

  auto settled = sesstest::bareSession(120, 30);
  settled->record().update([&](session::RunInfo& rec) { rec.harnessId = "gemini"; });
  sesstest::feed(*settled, realScreen("screen-gemini-ready.bin"));
  auto g = std::async(std::launch::async, [&] { return seedOutcome(settled); });
  EXPECT_EQ(g.wait_for(400ms), std::future_status::timeout);
  clock.advance(600ms);
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(g.get().reason, "ready_signal");
}

// Codex draws its prompt, with "loading" under its name, before it asks
// whether to trust the folder: no ready signal counts while it loads.
TEST(Seeding, NoPromptCountsWhileCodexLoads) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  SeedersEndBeforeTheClock seeders;
  auto s = sesstest::bareSession(120, 30);
  s->record().update([&](session::RunInfo& rec) { rec.harnessId = "codex"; });
  const std::string screen = realScreen("screen-codex-trust.bin");
  const size_t loaded = screen.find("\x1b[3;6H");  // the line under the name, redrawn once loaded
  ASSERT_NE(loaded, std::string::npos);
  sesstest::feed(*s, screen.substr(0, loaded));
  ASSERT_NE(s->previewText(30).find("loading"), std::string::npos) << s->previewText(30);
  auto f = std::async(std::launch::async, [&] { return seedOutcome(s); });
  clock.advance(3s);
  EXPECT_EQ(f.wait_for(400ms), std::future_status::timeout);
  sesstest::feed(*s, screen.substr(loaded));
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  ReadyAnswer a = f.get();
  EXPECT_FALSE(a.ready);
  EXPECT_EQ(a.reason, "workspace_trust");
}

// A clock that moves only when told to, and counts the reads of its steady
// time made on the worker pool's threads, where the seeder's steps run: its
// deadline is one of those reads, before its first look at the screen.
class WorkerReadClock final : public util::Clock {
 public:
  util::WallTime now() const override { return inner_.now(); }
  util::SteadyTime steadyNow() const override {
    char name[16] = "";
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::string_view(name) == "worker") ++workerReads_;
    return inner_.steadyNow();
  }
  void advance(std::chrono::nanoseconds d) { inner_.advance(d); }
  int workerReads() const { return workerReads_; }
  // Until `more` further reads were made (each look at the screen makes a
  // few, and a wait that has answered makes none).
  bool readsMore(int more) const {
    const int from = workerReads_;
    return eventually([&] { return workerReads_ >= from + more; }, 120s);
  }

 private:
  util::FakeClock inner_;
  mutable std::atomic<int> workerReads_{0};
};

// A screen that never shows the harness ready is no screen to type into:
// past the deadline the answer is "not ready", with the reason. Claude
// Code's first run offline greets the user and then gives up, without a
// prompt.
TEST(Seeding, SignalsNeverSeenStopTheRunAfterTwelveSecondsOfTheClock) {
  WorkerReadClock clock;
  util::ScopedClock use(clock);
  SeedersEndBeforeTheClock seeders;
  auto s = sesstest::bareSession(120, 30);
  s->record().update([&](session::RunInfo& rec) { rec.harnessId = "claude-code"; });
  sesstest::feed(*s, realScreen("screen-claude-offline-first-run.bin"));
  auto f = std::async(std::launch::async, [&] { return seedOutcome(s); });
  // However a check below fails, the wait ends before the future is let go.
  struct endWait {
    WorkerReadClock& clock;
    ~endWait() { clock.advance(std::chrono::hours(1)); }
  } ending{clock};
  // The seeder took its deadline and has looked at the screen for a while.
  ASSERT_TRUE(clock.readsMore(20));
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.advance(11s);
  ASSERT_TRUE(clock.readsMore(20)) << "the wait answered before its deadline";
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
  ReadyAnswer a = f.get();
  EXPECT_FALSE(a.ready);
  EXPECT_EQ(a.reason, "ready_timeout");
}

TEST(Seeding, TimerFallbackWaits) {
  for (auto [id, min, max] : {std::tuple{"", 650ms, 2000ms}, std::tuple{"agy", 2400ms, 4000ms}}) {
    auto s = harnessSession(id, "$ ");
    auto t0 = std::chrono::steady_clock::now();
    ReadyAnswer a = seedOutcome(s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(a.ready);
    EXPECT_EQ(a.reason, "timer_fallback");
    EXPECT_GE(took, min) << id;
    EXPECT_LT(took, max) << id;
  }
}

TEST(Seeding, ClosedSessionEndsTheWait) {
  auto s = harnessSession("claude-code", "starting", sesstest::archivedStart());
  ReadyAnswer a = seedOutcome(s);
  EXPECT_FALSE(a.ready);
  EXPECT_EQ(a.reason, "session_closed");
}

TEST(Seeding, PlainShellTaskTypedAfterTheTimerWait) {
  auto s = harnessSession("", "$ ");
  seedAgentRunWithInit(s, "", "", "echo hi", "");
  EXPECT_EQ(s->record().get().taskState, "submitted");
  EXPECT_EQ(s->record().get().taskSubmitSource, "timer_fallback");
  EXPECT_NE(s->record().get().taskSubmittedAt, util::WallTime{});
  EXPECT_EQ(s->record().get().taskPrompt, "echo hi");
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Launches waiting for their harness hold no thread each: forty seedings
// polling at once leave the process's thread count where it was, and each
// still answers its session's end.
TEST(Seeding, WaitingSeedingsHoldNoThreadOfTheirOwn) {
  net::LoopPool loops(2);
  (void)net::WorkerPool::shared();  // its kept workers start with its first use
  // So do the shared loops, which the workers' valve uses once work waits
  // with no worker free (as it may on a loaded machine).
  (void)net::LoopPool::shared();
  std::vector<session::SessionPtr> sessions;
  // Consoles the test ends: closed already, so the seeders find no shell
  // to watch, as with no console at all.
  std::vector<sesstest::IdleConsole> consoles(40);
  for (auto& c : consoles) {
    if (c.pty) c.pty->close();
    sessions.push_back(harnessSession("claude-code", "loading...", sesstest::liveOn(c)));
  }
  const int before = threadCount();
  for (auto& s : sessions) startSeeding(loops, s, "", "", "the task", "");
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& s : sessions)
          if (s->record().get().taskState != "waiting_ready") return false;
        return true;
      },
      10s));
  // A few rounds of polls: the lane the polls share may take two workers.
  int most = 0;
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, before + 2) << "threads before " << before;
  for (size_t i = 0; i < sessions.size(); ++i) ASSERT_TRUE(sessions[i]->markPTYExited(consoles[i].pty));
  EXPECT_TRUE(waitSeedersDone(10s));
  for (auto& s : sessions) {
    session::RunInfo rec = s->record().get();
    EXPECT_EQ(rec.taskState, "blocked");
    EXPECT_EQ(rec.taskSubmitSource, "session_closed");
  }
}

}  // namespace
}  // namespace runs
