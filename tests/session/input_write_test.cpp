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
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  // A turn the watchers answered twice, then saw a question of.
  ASSERT_TRUE(s->Write("\r"));
  const session::ReplyRule anyOutput{.minBytes = 1, .quiet = {}, .maxPerInput = 0};
  for (int i = 0; i < 2; ++i) {
    s->ingestChunk(std::make_shared<const std::string>("answer\r\n"));
    ASSERT_TRUE(s->takeReply(util::steadyNow(), anyOutput, [](const std::string&) { return false; }));
  }
  ASSERT_TRUE(s->takeQuestion([](const std::string&) { return true; }, false));
  ASSERT_EQ(s->attention().repliesSinceInput, 2);
  ASSERT_TRUE(s->attention().questionOnScreen);
  const auto before = s->turnStateSnapshot();
  const util::WallTime firstInput = s->attention().lastInput;

  CountResolutions resolved;
  EXPECT_TRUE(s->Write("ab"));
  EXPECT_EQ(resolved.n.load(), 1);
  EXPECT_EQ(s->turnStateSnapshot(), before);
  EXPECT_EQ(s->attention().repliesSinceInput, 2);
  EXPECT_TRUE(s->Write("\r"));
  EXPECT_EQ(resolved.n.load(), 2);
  EXPECT_EQ(s->turnStateSnapshot(), (std::pair<std::string, uint64_t>{"running", before.second + 1}));
  {
    const session::AttentionState a = s->attention();
    EXPECT_EQ(a.repliesSinceInput, 0);
    EXPECT_FALSE(a.questionOnScreen);
    EXPECT_GT(a.lastInput, firstInput);
  }
  ASSERT_TRUE(waitFor([&] { return loggedLines(log.read()).size() == 2; }));
  EXPECT_EQ(loggedLines(log.read())[1].text, "ab");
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
