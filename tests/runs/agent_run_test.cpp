// The run view and its contract, built from a session and event lists.
#include <gtest/gtest.h>

#include "runs/agent_run.hpp"
#include "session/session_test_support.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace runs {
namespace {

using namespace std::chrono_literals;

// Each test runs on a clock that moves only when told to, so ages and time limits can be met to
// the second. The clock is declared before the object that installs it, and so outlives it.
class AgentRunTest : public ::testing::Test {
 protected:
  // The 400 ms matter: a time written in whole seconds for this moment lies before the moment
  // itself.
  util::FakeClock clock{util::WallTime(std::chrono::seconds(1'800'000'000)) + 400ms};
  util::ScopedClock use{clock};

  session::SessionPtr run(const std::string& harness = "claude-code", session::SessionOptions options = {}) {
    auto s = sesstest::bareSession(80, 24, term::kRingMinBytes, std::move(options));
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = harness;
      rec.title = "t";
    });
    return s;
  }
  notify::Event ev(const std::string& type, const std::string& created, bool resolved = false) {
    notify::Event e;
    e.ID = "e-" + std::to_string(++n_);
    e.Session = "s1";
    e.Type = type;
    e.Created = created;
    e.Resolved = resolved;
    return e;
  }
  // A time relative to the fake clock, as text. Call it after the clock has been moved, or the
  // offset counts from the earlier time.
  std::string at(std::chrono::seconds d) { return util::rfc3339(util::now() + d); }
  int n_ = 0;
};

TEST_F(AgentRunTest, StaleRunningAndEmptyTurnStates) {
  struct Case {
    std::string turn;
    // Time since the last output; nullopt stands for a session that never printed.
    std::optional<std::chrono::seconds> age;
    std::string want;
  } cases[] = {
      {"running", 91s, "idle"}, {"running", 89s, "running"}, {"", 299s, "running"},
      {"", 300s, "idle"},       {"", std::nullopt, "idle"},  {"waiting", 1s, "waiting"},
  };
  for (const auto& c : cases) {
    auto s = run();
    if (c.age) {
      // Printed now, then left quiet for `age`.
      sesstest::feed(*s, "output");
      clock.advance(*c.age);
    }
    // Set after the clock has moved, so "running" is brand new here and still goes idle at 91 s:
    // the age that counts is that of the output, not of the turn state.
    if (!c.turn.empty()) s->setTurnState(c.turn);
    EXPECT_EQ(agentRunFromSession(*s, {}).State, c.want) << c.turn << " " << (c.age ? c.age->count() : -1);
  }
}

TEST_F(AgentRunTest, ApprovalsAndQuestionsNeedAction) {
  auto s = run();
  // Two approvals, one of them resolved, so one is pending. It also outranks the done event of the
  // same second, which would otherwise be the news.
  auto r = agentRunFromSession(*s, {ev("done", at(0s)), ev("approval", at(0s)), ev("approval", at(0s), true)});
  EXPECT_EQ(r.State, "waiting_approval");
  EXPECT_EQ(r.PendingApprovals, 1);
  EXPECT_TRUE(r.NeedsAction);
  EXPECT_FALSE(r.JustDone);
  EXPECT_EQ(r.Phase, "waiting_approval");

  auto q = ev("question", at(0s));
  q.Summary = "Pick one";
  // A question asks for action without counting as an approval, and its text becomes the summary
  // of the run.
  r = agentRunFromSession(*s, {q});
  EXPECT_EQ(r.PendingApprovals, 0);
  EXPECT_TRUE(r.NeedsAction);
  EXPECT_EQ(r.Summary, "Pick one");
}

TEST_F(AgentRunTest, DoneAgainstTheSubmitTime) {
  struct Case {
    std::string harness;
    std::chrono::seconds doneAt;  // relative to the submit
    bool resolved;
    // For "claude-code" a done event at or after the submit completes the run, for "codex" it only
    // makes it a candidate. A done from before the submit is ignored, and the source is then the
    // one recorded with the seed state.
    std::string phase, source, confidence;
  } cases[] = {
      // The submit happened 400 ms into a second; a done in that same second
      // (written with whole seconds) belongs to this task.
      {"claude-code", 0s, true, "completed", "done_hook", "precise"},
      {"claude-code", 5s, true, "completed", "done_hook", "precise"},
      {"codex", 5s, false, "completion_candidate", "agent_event", "heuristic"},
      {"claude-code", -1s, false, "accepted", "ready_signal", ""},
  };
  for (const auto& c : cases) {
    auto s = run(c.harness);
    // The submit takes the clock's present time, which stands still through the loop, so doneAt is
    // an offset from it. With the clock at .400, an offset of 0 s is written as .000 and -1 s as
    // the second before.
    s->record().setTaskSeedState("submitted", "ready_signal", true);
    auto r = agentRunFromSession(*s, {ev("done", at(c.doneAt), c.resolved)});
    EXPECT_EQ(r.Phase, c.phase) << c.harness << c.doneAt.count();
    EXPECT_EQ(r.CompletionSource, c.source) << c.doneAt.count();
    EXPECT_EQ(r.CompletionConfidence, c.confidence);
    EXPECT_TRUE(r.TaskAccepted);
    EXPECT_EQ(r.ContractVersion, "zembrak.run.v1");
  }
}

TEST_F(AgentRunTest, PhasesOfSeedStatesAndEndedSessions) {
  auto s = run();
  s->record().setTaskSeedState("blocked", "workspace_trust", false);
  auto r = agentRunFromSession(*s, {});
  EXPECT_EQ(r.TaskState, "blocked");
  EXPECT_EQ(r.Phase, "waiting_approval");

  s->record().setTaskSeedState("launching", "", false);
  EXPECT_EQ(agentRunFromSession(*s, {}).Phase, "starting");
  s->record().setTaskSeedState("", "", false);
  EXPECT_EQ(agentRunFromSession(*s, {}).Phase, "created");

  // Each flag alone decides.
  session::SessionOptions closedOnly, archivedOnly;
  closedOnly.console.closed = true;
  archivedOnly.console.archived = true;
  // The done event is there to show that a closed session does not report itself as just done.
  r = agentRunFromSession(*run("claude-code", closedOnly), {ev("done", at(0s))});
  EXPECT_EQ(r.State, "closed");
  EXPECT_FALSE(r.JustDone);
  r = agentRunFromSession(*run("claude-code", archivedOnly), {});
  EXPECT_EQ(r.State, "archived");
  EXPECT_EQ(r.Phase, "archived");
}

TEST_F(AgentRunTest, ProviderAndHarnessInferredFromTheCommand) {
  // With no harness recorded, both harness and provider must come from the command line.
  auto s = run("");
  s->Shell = "cmd";
  s->record().update([&](session::RunInfo& rec) { rec.run = "claude --model opus"; });
  auto r = agentRunFromSession(*s, {});
  EXPECT_EQ(r.HarnessID, "claude-code");
  EXPECT_EQ(r.Provider, "claude");
  // Provider and harness are inferred separately: this command gives a provider and leaves the
  // harness empty.
  s->record().update([&](session::RunInfo& rec) { rec.run = "gpt-tool"; });
  r = agentRunFromSession(*s, {});
  EXPECT_EQ(r.Provider, "openai");
  EXPECT_EQ(r.HarnessID, "");
  ordered_json j = agentRunJSON(r);
  EXPECT_FALSE(j.contains("task"));
  EXPECT_FALSE(j.contains("harness_id"));
  // Empty texts are left out of the JSON, but a count of zero is still written.
  EXPECT_TRUE(j.contains("pending_approvals"));
}

TEST_F(AgentRunTest, SubagentNodesKeepTheLatestReport) {
  auto a = ev("status", "2026-01-01T00:00:01Z");
  a.Parent = "s1";
  a.Agent = "planner";
  a.State = "running";
  a.Depth = 2;
  // The later report of the same agent: its state and time replace those of `a`, but its depth of
  // 0 does not replace the known 2.
  auto b = a;
  b.State = "done";
  b.Depth = 0;
  b.Created = "2026-01-01T00:00:05Z";
  // A report without an agent name gets a node of its own, shown as "subagent".
  auto c = a;
  c.Agent = "";
  // Another parent's report, which must not add a node under s1.
  auto other = a;
  other.Parent = "s9";
  auto nodes = subagentNodes("s1", {a, c, b, other});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Agent, "planner");
  EXPECT_EQ(nodes[0].State, "done");
  EXPECT_EQ(nodes[0].Depth, 2);
  EXPECT_EQ(nodes[0].Created, "2026-01-01T00:00:05Z");
  EXPECT_EQ(nodes[1].Agent, "subagent");
  EXPECT_TRUE(subagentNodes("s2", {a}).empty());
}

}  // namespace
}  // namespace runs
