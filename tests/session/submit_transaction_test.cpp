// Idempotent submits: claims, acknowledgements to every attached client, one
// worker typing submits in order, and "not_live" when nothing reached a
// console.
#include <future>

#include "input_pty_fixture.hpp"
#include "session/session_start.hpp"
#include "util/json.hpp"

using namespace inputtest;

namespace {

// Control frames of one type from a control queue, waiting up to `limit` for
// `want` of them.
std::vector<json> takeFrames(session::ControlQueue& q, const std::string& type, size_t want,
                             std::chrono::milliseconds limit = 20s) {
  std::vector<json> out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    auto f = q.take(100ms);
    if (!f) continue;
    auto v = util::jsonDecodeFirst(*f);
    if (v && (*v)["type"] == type) out.push_back(*v);
  }
  return out;
}

}  // namespace

TEST(SubmitTransaction, RefusedClaims) {
  // No console: an archived session refuses the claim without reviving.
  auto s = std::make_shared<session::Session>(sesstest::archivedStart());
  util::WallTime now = util::now();
  EXPECT_EQ(s->claimSubmit("abcdefg", now), "invalid");
  EXPECT_EQ(s->claimSubmit(std::string(97, 'a'), now), "invalid");
  EXPECT_EQ(s->claimSubmit("abc defgh", now), "invalid");
  EXPECT_EQ(s->claimSubmit("client-0001", now), "not_live");
  EXPECT_EQ(s->submitTransaction("client-0001", "hi"), "not_live");
  EXPECT_EQ(s->submitTransaction("short", "hi"), "invalid");
  EXPECT_FALSE(s->hasLivePTY());
  EXPECT_EQ(s->submits().size(), 0u);
}

TEST(SubmitTransaction, DuplicatesTypeOnceAndRepeatTheAck) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  s->record().update([&](session::RunInfo& rec) { rec.provider = "claude"; });  // the Enter waits at least 450 ms
  auto ctrlA = s->AttachCtrl();
  auto ctrlB = s->AttachCtrl();

  EXPECT_EQ(s->submitTransaction("phone-1:0001", "first prompt"), "accepted");
  // Not written yet: a duplicate, and no acknowledgement for it.
  EXPECT_EQ(s->submitTransaction("phone-1:0001", "first prompt"), "duplicate");
  auto acks = takeFrames(*ctrlA, "submit_ack", 1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["id"], "phone-1:0001");
  EXPECT_EQ(acks[0]["status"], "sent");
  int64_t ms = acks[0]["pc_submit_ms"].get<int64_t>();
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 5000);
  // Every attached client learns it.
  auto acksB = takeFrames(*ctrlB, "submit_ack", 1);
  ASSERT_EQ(acksB.size(), 1u);
  EXPECT_EQ(acksB[0], acks[0]);

  // A repeat after the write re-sends the first acknowledgement.
  EXPECT_EQ(s->submitTransaction("phone-1:0001", "first prompt"), "duplicate");
  auto again = takeFrames(*ctrlA, "submit_ack", 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], acks[0]);

  ASSERT_TRUE(waitFor([&] { return !loggedLines(log.read()).empty(); }));
  std::this_thread::sleep_for(300ms);
  auto lines = loggedLines(log.read());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "first prompt");
  EXPECT_EQ(s->submits().latencyBook().last.SubmitID, "phone-1:0001");
  EXPECT_EQ(s->submits().latencyBook().last.PCSubmitMS, ms);
  m->Remove(s->ID);
}

TEST(SubmitTransaction, OneWorkerTypesSubmitsInClaimOrder) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  auto ctrl = s->AttachCtrl();
  const int n = 6;
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(s->submitTransaction(util::sprintf("order-%04d", i), util::sprintf("prompt %d", i)), "accepted");
  }
  auto acks = takeFrames(*ctrl, "submit_ack", n);
  ASSERT_EQ(acks.size(), size_t(n));
  ASSERT_TRUE(waitFor([&] { return loggedLines(log.read()).size() == size_t(n); }));
  auto lines = loggedLines(log.read());
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(acks[i]["id"], util::sprintf("order-%04d", i));
    EXPECT_EQ(lines[i].text, util::sprintf("prompt %d", i));
  }
  m->Remove(s->ID);
}

TEST(SubmitTransaction, UnrevivableSessionIsAcknowledgedNotLive) {
  TempFile log;
  std::atomic<bool> failStarts{false};
  auto m = session::NewManager();
  m->startConsole = [&](const std::vector<std::string>&, const std::string& dir, int c, int r,
                        const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
    if (failStarts) return util::fail("no console today");
    return platform::Pty::start({"bash", fakeHarnessPath(), "quiet"}, dir, c, r, env);
  };
  // The worker waits, the submit lock held, until the console is gone.
  std::promise<void> consoleGone;
  m->newSessions.seams.submitting = [gone = consoleGone.get_future().share()] {
    gone.wait_for(std::chrono::seconds(30));
  };
  auto s = *m->Create("cmd", "t", "", "", 80, 24);
  EXPECT_EQ(s->submitTransaction("gone-000001", "lost prompt"), "accepted");
  failStarts = true;
  s->Close();
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  auto ctrl = s->AttachCtrl();  // a client attached to the archived session
  consoleGone.set_value();

  auto acks = takeFrames(*ctrl, "submit_ack", 1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(util::jsonEncode(acks[0]), R"({"id":"gone-000001","status":"not_live","type":"submit_ack"})");
  EXPECT_TRUE(s->Archived());
  EXPECT_FALSE(s->submits().contains("gone-000001"));
  auto snap = s->AttachWithMeta(0, 0, false);
  EXPECT_NE(snap.replay.find("[tarvik] restore failed: no console today"), std::string::npos);
  m->Remove(s->ID);
}

TEST(SubmitTransaction, StuckConsolesReportNoDelivery) {
  // Both consoles (the first and its replacement) never read their input:
  // the first write and the one retry time out, and no Enter follows.
  TempFile log;
  std::atomic<int> starts{0};
  auto m = session::NewManager();
  useFakeHarness(*m, "noread", log.path, &starts);
  auto s = createReady(*m);

  std::string big(8u << 20, 'y');  // far more than a pty's input buffers hold
  auto t0 = std::chrono::steady_clock::now();
  bool delivered = true;
  int64_t ms = s->writeSubmitTimed(big, true, "stuck-00001", util::now(), &delivered);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(delivered);
  EXPECT_EQ(ms, 0);      // no Enter was written
  EXPECT_GE(took, 6.0);  // two bounded writes of 3 s each
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(starts.load(), 2);
  EXPECT_TRUE(s->Archived());
  EXPECT_EQ(s->submitTransaction("stuck-00002", "again"), "not_live");
  m->Remove(s->ID);
}
