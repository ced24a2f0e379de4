// A client that falls behind never gets a hole in its stream: its queue is
// ended after the last chunk it holds, the attach closes with a code that
// sends it through a resume, and the resume hands it exactly the rest.
#include "attach_support.hpp"

#include "util/strings.hpp"

using namespace attach_test;

namespace {

std::string numbered(int i, size_t size) {
  std::string head = util::sprintf("<%06d>", i);
  return head + std::string(size - head.size() - 2, 'a' + i % 26) + "\r\n";
}

TEST(SlowSubscriber, FullQueueEndsAfterTheChunksItHolds) {
  auto s = sesstest::bareSession(80, 24, size_t(1) << 20);
  auto slow = s->AttachWithMeta(0, 0, false);
  auto fast = s->AttachWithMeta(0, 0, false);
  std::string all;
  for (int i = 0; i < 300; ++i) {
    std::string c = numbered(i, 64);
    all += c;
    s->broadcastSystem(c);
    while (fast.queue->tryTake()) {}
  }
  // The session never waited: the slow queue was ended at its 257th chunk.
  EXPECT_TRUE(slow.queue->closed());
  EXPECT_TRUE(s->Lagged(slow.queue));
  EXPECT_FALSE(fast.queue->closed());
  EXPECT_FALSE(s->Lagged(fast.queue));
  std::string got;
  while (auto c = slow.queue->tryTake()) got += **c;
  EXPECT_EQ(got, all.substr(0, session::kOutputQueueChunks * 64));

  // Resuming from there gives exactly what the queue could not take.
  auto back = s->AttachWithMeta(slow.meta.ringSeq + got.size(), s->consoleEpoch(), true);
  EXPECT_TRUE(back.meta.resumed);
  EXPECT_EQ(got + back.replay, all);
  s->Detach(slow.queue);
  EXPECT_FALSE(s->Lagged(slow.queue));
}

class SlowAttachTest : public AttachFixture {};

TEST_F(SlowAttachTest, ClientThatStopsReadingIsSentBackThroughAResume) {
  // A ring large enough to hold the whole flood, so the resume is served
  // from it.
  auto s = sesstest::bareSession(80, 24, size_t(64) << 20);
  s->ID = "s9";
  ASSERT_TRUE(m->adopt(s));
  Client* c = attach("id=s9");
  ASSERT_TRUE(c);
  const int64_t epoch = (*c->findFrame("attach"))["epoch"];

  // The client reads nothing while the session prints far more than the
  // queues and socket buffers between them can hold.
  std::string all;
  for (int i = 0; i < 6000; ++i) {
    std::string chunk = numbered(i, 8192);
    all += chunk;
    s->broadcastSystem(chunk);
    if (s->outputStats().lagged != 0) break;
  }
  ASSERT_NE(s->outputStats().lagged, 0u) << "the client never fell behind";

  ASSERT_TRUE(c->waitClosed(60s));
  EXPECT_EQ(c->conn->closeCode(), api::kAttachLaggedCode);
  // Everything received is the start of the stream, without a gap.
  ASSERT_FALSE(c->live.empty());
  ASSERT_LT(c->live.size(), all.size());
  EXPECT_TRUE(c->live == all.substr(0, c->live.size())) << "the stream has a hole";

  // More output arrives before the client is back.
  std::string tail = numbered(999999, 100);
  all += tail;
  s->broadcastSystem(tail);

  Client* back = attach("id=s9&resumeSeq=" + std::to_string(c->position()) + "&resumeEpoch=" + std::to_string(epoch));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back->findFrame("attach"))["resumed"], true);
  EXPECT_TRUE(c->live + back->replay == all) << "resume did not continue the stream exactly";
}

}  // namespace
