/*
 * Checks the pause between typing a prompt and pressing Enter. The first test asks the due
 * decision directly with made-up times. The second runs the polling loop on a fake clock that its
 * own sleep callback moves forward, so no real time has to pass. The last one checks which
 * provider names get the pause at all.
 */
#include <gtest/gtest.h>

#include "session/session_submit.hpp"

using namespace std::chrono_literals;

TEST(SeparatedEnter, PollDecisions) {
  util::SteadyTime t0{std::chrono::seconds(1'800'000'000)};
  util::SteadyTime never{};
  // The two lengths lie on either side of a limit: with no output the shorter text is due by 480
  // ms, the longer one not before 850 ms.
  auto shortPlan = session::planSeparatedEnter(t0, 1024);
  auto longPlan = session::planSeparatedEnter(t0, 1025);
  struct Case {
    const char* what;
    session::EnterWaitPlan plan;
    std::chrono::milliseconds at;
    util::SteadyTime lastOutput;
    bool due;
  } cases[] = {
      {"quiet harness, before 450 ms", shortPlan, 420ms, never, false},
      {"quiet harness, at 480 ms", shortPlan, 480ms, never, true},
      {"output 100 ms ago", shortPlan, 600ms, t0 + 500ms, false},
      {"output 140 ms ago", shortPlan, 640ms, t0 + 500ms, true},
      {"long text, quiet, at 840 ms", longPlan, 840ms, never, false},
      {"long text, quiet, at 850 ms", longPlan, 850ms, never, true},
      {"continuous output, at 2.5 s", shortPlan, 2500ms, t0 + 2490ms, false},
      {"continuous output, past 2.5 s", shortPlan, 2501ms, t0 + 2500ms, true},
  };
  for (const auto& c : cases) EXPECT_EQ(session::separatedEnterDue(c.plan, t0 + c.at, c.lastOutput), c.due) << c.what;
}

TEST(SeparatedEnter, WaitLoopPollsEvery60ms) {
  util::FakeClock clock;
  util::ScopedClock scoped(clock);
  util::SteadyTime start = util::steadyNow();
  int polls = 0;
  // Output keeps coming until 1 s, then the harness is quiet; meanwhile the
  // system time is set back an hour, which the wait does not notice.
  session::waitSeparatedEnter(
      10, [&] { return std::min(util::steadyNow(), start + 1s); },
      [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 60ms);
        if (++polls == 3) clock.stepWall(-1h);
        // The loop sleeps only through this callback, so time stands still unless it advances the
        // clock here.
        clock.advance(d);
      });
  auto waited = util::steadyNow() - start;
  // The poll at 1080 ms is only 80 ms after the last output at 1000 ms, so it must not end the
  // wait.
  EXPECT_GE(waited, 1140ms);
  EXPECT_LE(waited, 1200ms);
  EXPECT_EQ(polls, 19);  // 1140 ms: the first poll 140 ms after the last output
}

TEST(SeparatedEnter, ShellsGetTheEnterAtOnce) {
  for (const char* p : {"cmd", "wsl", "zsh", "bash", "fish", "pwsh", "shell", "powershell", ""})
    EXPECT_FALSE(session::providerNeedsSeparatedEnter(p)) << p;
  // The match is case sensitive: "Bash" waits although "bash" does not.
  for (const char* p : {"claude", "codex", "gemini", "hermes", "grok", "openai", "Bash"})
    EXPECT_TRUE(session::providerNeedsSeparatedEnter(p)) << p;
}
