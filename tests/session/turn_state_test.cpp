// Turn state and runtime state: the setters, their revisions and frames.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "session/control_frames.hpp"
#include "session/session.hpp"
#include "session_test_support.hpp"
#include "util/json.hpp"

using namespace session;
using sesstest::bareSession;

namespace {
std::vector<std::string> drain(ControlQueue& q) {
  std::vector<std::string> out;
  while (auto f = q.tryTake()) out.push_back(*f);
  return out;
}
}  // namespace

TEST(TurnState, SetterRevisionsAndFrames) {
  auto s = bareSession();
  auto c = s->AttachCtrl();
  struct Step {
    const char* state;
    const char* wantState;
    uint64_t wantRev;
    bool frame;
  } steps[] = {
      {"Done", "", 0, false},      {"busy", "", 0, false},          {"", "", 0, false},
      {"idle", "idle", 1, true},   {"running", "running", 2, true}, {"running", "running", 2, false},
      {"done", "done", 3, true},   {"done", "done", 3, false},      {" waiting", "done", 3, false},
      {"error", "error", 4, true},
  };
  for (const auto& st : steps) {
    s->setTurnState(st.state);
    auto [state, rev] = s->turnStateSnapshot();
    EXPECT_EQ(state, st.wantState) << st.state;
    EXPECT_EQ(rev, st.wantRev) << st.state;
    auto frames = drain(*c);
    if (st.frame) {
      ASSERT_EQ(frames.size(), 1u) << st.state;
      EXPECT_EQ(frames[0], turnFrame(st.wantState, st.wantRev));
    } else {
      EXPECT_TRUE(frames.empty()) << st.state;
    }
  }
  // The exit path (a crash) moves state and revision without a frame or a
  // latency settle.
  s->setTurnState("idle");
  ASSERT_EQ(drain(*c).size(), 1u);
  for (int i = 0; i < 2; ++i) {
    s->recordExit(1, true);
    EXPECT_EQ(s->attention().turnState, "error");
    EXPECT_EQ(s->attention().turnRev, 6u);
  }
  EXPECT_TRUE(drain(*c).empty());
}

TEST(TurnState, SettlingStatesCloseTheLatencySample) {
  auto s = bareSession();
  auto c = s->AttachCtrl();
  const auto enter = util::now();
  s->submits().startLatency("client-0001", enter, enter);
  s->setTurnState("running");
  EXPECT_FALSE(s->submits().latencyBook().last.TurnSettledMS.has_value());
  s->setTurnState("waiting");
  ASSERT_TRUE(s->submits().latencyBook().last.TurnSettledMS.has_value());
  EXPECT_EQ(s->submits().latencyBook().last.SettledState, "waiting");
  EXPECT_FALSE(s->submits().latencyBook().pending.has_value());
  const auto rev = s->submits().latencyBook().rev;
  s->setTurnState("done");
  EXPECT_EQ(s->submits().latencyBook().last.SettledState, "waiting");  // already closed
  EXPECT_EQ(s->submits().latencyBook().rev, rev);
  bool sawLatency = false;
  for (const auto& f : drain(*c)) sawLatency |= f.find("\"type\":\"latency\"") != std::string::npos;
  EXPECT_TRUE(sawLatency);
}

// A keystroke typed from a loop never waits for the session lock. While a
// parse on another thread holds it, a line end does nothing there at all
// (its caller hands it whole to a thread that may wait), and another key
// goes on without the console handle it would have to read under the lock;
// once the parse is over the line end commits its turn from the loop.
TEST(TurnState, KeystrokesFromALoopDoNotWaitForAParseThatHoldsTheSession) {
  std::atomic<bool> holdNextParse{false};
  std::promise<void> held, release;
  SessionOptions o;
  o.seams.parsing = [&] {
    if (!holdNextParse.exchange(false)) return;
    held.set_value();
    release.get_future().wait_for(std::chrono::seconds(10));
  };
  auto s = bareSession(80, 24, term::kRingMinBytes, o);
  sesstest::feed(*s, "$ ");
  const auto before = s->turnStateSnapshot();

  holdNextParse = true;
  std::thread holder([s] { (void)s->inspectSnapshot(); });
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto typed = std::async(std::launch::async, [s] {
    return std::pair{s->writeInputNow("ls\r"), s->writeInputNow("l")};
  });
  const bool returned = typed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(returned) << "a keystroke waited for the session lock";
  const auto [enter, key] = typed.get();
  EXPECT_FALSE(enter.has_value());
  EXPECT_TRUE(key.has_value());
  EXPECT_EQ(s->turnStateSnapshot(), before);

  EXPECT_TRUE(s->writeInputNow("ls\r").has_value());
  EXPECT_EQ(s->turnStateSnapshot().first, "running");
}

TEST(TurnState, SuppressRestoredHook) {
  // A revived console before its first input, and one that had it.
  session::TurnAttention revived, typed;
  revived.restartAfterRevival();
  typed.restartAfterRevival();
  typed.noteInput(util::now(), util::steadyNow());
  struct Case {
    bool needsInput;
    const char *type, *state;
    bool want;
  } cases[] = {
      {true, "done", "anything", true},     {true, "status", "  RUNNING ", true}, {true, "status", "idle", false},
      {true, "approval", "running", false}, {false, "done", "", false},           {false, "status", "running", false},
  };
  for (const auto& c : cases) {
    const session::TurnAttention& t = c.needsInput ? revived : typed;
    EXPECT_EQ(t.suppressRestoredHook(c.type, c.state), c.want) << c.type << "/" << c.state;
  }
  // A session never revived suppresses nothing.
  EXPECT_FALSE(bareSession()->suppressRestoredHook("done", ""));
}

TEST(RuntimeState, ChangesCountOnceAndNeverClear) {
  auto s = bareSession();
  auto c = s->AttachCtrl();
  EXPECT_TRUE(s->runtimeRow().empty());
  s->record().update([&](session::RunInfo& rec) { rec.effort = "high"; });
  s->setRuntimeState("", "high");
  EXPECT_EQ(s->record().get().runtimeRev, 0u);
  s->setRuntimeState("model-a", "");
  EXPECT_EQ(s->record().get().runtimeRev, 1u);
  EXPECT_EQ(s->record().get().effort, "high");
  s->setRuntimeState("model-a", "low");
  EXPECT_EQ(s->record().get().runtimeRev, 2u);
  s->setRuntimeState("", "");
  EXPECT_EQ(s->record().get().runtimeRev, 2u);
  EXPECT_EQ(s->record().get().model, "model-a");
  auto frames = drain(*c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], runtimeFrame("model-a", "high", 1, runtimeEpoch()));
  EXPECT_EQ(frames[1], runtimeFrame("model-a", "low", 2, runtimeEpoch()));
  auto [model, effort, rev] = s->record().runtime();
  EXPECT_EQ(model, "model-a");
  EXPECT_EQ(effort, "low");
  EXPECT_EQ(rev, 2u);

  json row = s->runtimeRow();
  EXPECT_EQ(row["model"], "model-a");
  EXPECT_EQ(row["effort"], "low");
  EXPECT_EQ(row["runtime_revision"], 2);
  EXPECT_EQ(row["runtime_epoch"], runtimeEpoch());
  EXPECT_FALSE(row.contains("harness_id"));
  EXPECT_FALSE(row.contains("effort_levels"));
}
