// A client that falls behind never gets a hole in its stream: its queue is
// ended after the last chunk it holds, the attach closes with a code that
// sends it through a resume, and the resume hands it exactly the rest.
#include "attach_support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "net/loop_websocket.hpp"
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

using SlowAttachTest = AttachFixture;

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

// A raw client with a small receive buffer, so the server's writes stall
// on it as soon as it stops reading (as a phone in the background does).
struct RawClient {
  int fd = -1;
  std::string in;  // read and not yet parsed
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool connect(const std::string& hostPort, const std::string& path, const std::string& token) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorvel-token." +
                      token + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!readSome(5s)) return false;
    bool ok = in.starts_with("HTTP/1.1 101");
    in.erase(0, in.find("\r\n\r\n") + 4);
    return ok;
  }
  // False at the end of the stream or when nothing came in time.
  bool readSome(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
    return true;
  }
  // The next whole frame of the server (unmasked): its opcode and payload.
  std::optional<std::pair<int, std::string>> frame() {
    for (;;) {
      if (in.size() >= 2) {
        size_t len = uint8_t(in[1]) & 0x7f, head = 2;
        if (len == 126 && in.size() >= 4) {
          len = (size_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
          head = 4;
        } else if (len == 127 && in.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(in[size_t(i)]);
          head = 10;
        }
        if ((len < 126 || head > 2) && in.size() >= head + len) {
          std::pair<int, std::string> f{uint8_t(in[0]) & 0x0f, in.substr(head, len)};
          in.erase(0, head + len);
          return f;
        }
      }
      if (!readSome(10s)) return std::nullopt;
    }
  }
};

// A client away for longer than a close frame waits for its answer: the
// lagged close waits behind the bytes it has not taken (within the write
// deadline) and is the next frame it gets when it reads again.
TEST_F(SlowAttachTest, AClientAwayForLongStillGetsTheLaggedClose) {
  attachTiming.closeAnswerWait = 100ms;
  auto s = sesstest::bareSession(80, 24, size_t(64) << 20);
  s->ID = "s9";
  ASSERT_TRUE(m->adopt(s));
  RawClient c;
  ASSERT_TRUE(c.connect(server->addr(), "/api/attach?id=s9", identity_test::kOwner));
  // The opening frames, through the attach frame: what comes after is live.
  std::optional<std::pair<int, std::string>> f;
  while ((f = c.frame()) && !(f->first == 0x1 && f->second.find("\"attach\"") != std::string::npos)) {}
  ASSERT_TRUE(f) << "no attach frame";
  std::string all;
  for (int i = 0; i < 6000 && s->outputStats().lagged == 0; ++i) {
    std::string chunk = numbered(i, 8192);
    all += chunk;
    s->broadcastSystem(chunk);
  }
  ASSERT_NE(s->outputStats().lagged, 0u) << "the client never fell behind";
  std::this_thread::sleep_for(800ms);  // away
  std::string live;
  while ((f = c.frame()) && f->first != 0x8) {
    if (f->first == 0x2) live += f->second;
  }
  ASSERT_TRUE(f) << "the connection ended without a close frame";
  ASSERT_GE(f->second.size(), 2u);
  EXPECT_EQ((uint8_t(f->second[0]) << 8) | uint8_t(f->second[1]), api::kAttachLaggedCode);
  EXPECT_EQ(f->second.substr(2), api::kAttachLaggedReason);
  // The stream up to it has no hole.
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(all.starts_with(live));
}

// A client that reads all it is sent is never let go because its loop was
// behind serving it (busy with many other clients): while the loops are
// held up here, far more output comes than its queue holds; its socket
// has room all along, so the session keeps the output for it, and it gets
// every byte once the loop is back.
TEST_F(SlowAttachTest, AClientThatKeepsUpIsNotLetGoWhileItsLoopIsBusy) {
  auto s = sesstest::bareSession(80, 24, size_t(64) << 20);
  s->ID = "s9";
  ASSERT_TRUE(m->adopt(s));
  Client* c = attach("id=s9");
  ASSERT_TRUE(c);
  std::promise<void> go;
  std::shared_future<void> back = go.get_future().share();
  std::atomic<size_t> busy{0};
  for (size_t i = 0; i < m->loops().size(); ++i) {
    m->loops().at(i).post([back, &busy] {
      ++busy;
      back.wait_for(60s);
    });
  }
  ASSERT_TRUE(sesstest::waitFor([&] { return busy.load() == m->loops().size(); }));
  std::string all;
  for (int i = 0; i < int(session::kOutputQueueChunks) + 100; ++i) {
    std::string chunk = numbered(i, 8192);
    all += chunk;
    s->broadcastSystem(chunk);
  }
  EXPECT_EQ(s->outputStats().lagged, 0u);
  go.set_value();
  std::string last = numbered(int(session::kOutputQueueChunks) + 99, 8192);
  ASSERT_TRUE(c->waitLive(last, 30s)) << c->live.size() << " of " << all.size();
  EXPECT_EQ(c->live, all);
  EXPECT_FALSE(c->conn->closed());
}

}  // namespace
