// Typed input: turns committed by line ends, attention resolved by every
// write, and the latency sample of a submit followed through output and the
// turn's settling.
#include "input_pty_fixture.hpp"
#include "session/hooks.hpp"
#include "util/json.hpp"

using namespace inputtest;

namespace {
// Counts the notifier's attention resolutions while alive.
struct CountResolutions {
  std::atomic<int> n{0};
  std::function<void(const std::string&)> previous;
  CountResolutions() {
    previous = session::sessionHooks().resolveAttention;
    session::sessionHooks().resolveAttention = [this](const std::string&) { n++; };
  }
  ~CountResolutions() { session::sessionHooks().resolveAttention = previous; }
};
}  // namespace

TEST(InputWrite, LineEndsCommitTurnsAndEveryWriteResolvesAttention) {
  CountResolutions resolved;
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  {
    session::AttentionState a = s->attention();
    a.repliesSinceInput = 2;
    a.questionOnScreen = true;
    s->setAttentionForTest(a);
  }
  EXPECT_TRUE(s->Write("ab"));
  EXPECT_EQ(resolved.n.load(), 1);
  EXPECT_EQ(s->turnStateSnapshot().first, "");
  EXPECT_EQ(s->attention().repliesSinceInput, 2);
  EXPECT_TRUE(s->Write("\r"));
  EXPECT_EQ(resolved.n.load(), 2);
  EXPECT_EQ(s->turnStateSnapshot(), (std::pair<std::string, uint64_t>{"running", 1}));
  {
    const session::AttentionState a = s->attention();
    EXPECT_EQ(a.repliesSinceInput, 0);
    EXPECT_FALSE(a.questionOnScreen);
    EXPECT_NE(a.lastInput, util::WallTime{});
  }
  ASSERT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  EXPECT_EQ(loggedLines(log.read())[0].text, "ab");
  // An empty write resolves nothing.
  EXPECT_TRUE(s->Write(""));
  EXPECT_EQ(resolved.n.load(), 2);
  m->Remove(s->ID);
}

TEST(InputWrite, LatencySampleFollowsTheSubmit) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  auto ctrl = s->AttachCtrl();

  // An empty text with Enter: only the CR, at once.
  s->WriteSubmit("", true);
  std::string id;
  EXPECT_LT(s->submits().latencyBook().last.PCSubmitMS, 200);
  EXPECT_TRUE(s->submits().latencyBook().last.SubmitID.starts_with("auto-"));
  EXPECT_FALSE(s->submits().latencyBook().last.FirstOutputMS);
  id = s->submits().latencyBook().last.SubmitID;
  ASSERT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  EXPECT_EQ(loggedLines(log.read())[0].bytes, 0);

  // The harness answers: the first output after the Enter is measured.
  s->broadcastSystem("");  // no console output: nothing measured
  EXPECT_FALSE(s->submits().latencyBook().last.FirstOutputMS);
  s->ingestChunk(std::make_shared<const std::string>("answer\r\n"));
  s->setTurnState("done");
  std::vector<json> frames;
  while (auto f = ctrl->tryTake()) {
    auto v = util::jsonDecodeFirst(*f);
    if (v && (*v)["type"] == "latency") frames.push_back(*v);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["submit_id"], id);
  EXPECT_TRUE(frames[1].contains("terminal_first_output_ms"));
  EXPECT_EQ(frames[2]["settled_state"], "done");
  EXPECT_EQ(frames[2]["revision"].get<uint64_t>(), frames[0]["revision"].get<uint64_t>() + 2);

  // Exit requests stop the Codex lifecycle guard from restarting Codex.
  s->WriteSubmit(" EXIT ", false);
  EXPECT_TRUE(s->harnessWatch().codexGuardStopped());
  m->Remove(s->ID);
}
