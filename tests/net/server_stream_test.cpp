// Streamed responses run from the connection's loop: the handler returns at
// once, the stream outlives it, and it ends when the client leaves, stops
// reading (write deadline) or falls too far behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "net/server.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace {

// Streams the handlers handed over, and how many of them ended.
struct Streams {
  std::mutex mu;
  std::vector<std::shared_ptr<net::ResponseStream>> all;
  std::atomic<int> returned{0}, closed{0};

  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request&) {
      w.header().set("Content-Type", "text/event-stream");
      auto s = w.detachStream();
      ASSERT_TRUE(s);
      s->send("first\n");
      s->onClosed([this] { ++closed; });
      {
        std::lock_guard lk(mu);
        all.push_back(s);
      }
      ++returned;
    };
  }
};

std::unique_ptr<net::Server> start(net::Handler h, net::ServerOptions opts = {}) {
  auto s = net::Server::start("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

int openStream(const std::string& addr) {
  int fd = nettest::dialTCP(addr);
  nettest::sendAll(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  return fd;
}

}  // namespace

TEST(ServerStreams, OutliveTheirHandlerAndEndWhenTheClientLeaves) {
  Streams st;
  auto srv = start(st.handler());
  ASSERT_TRUE(srv);
  constexpr int kClients = 8;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(openStream(srv->addr()));
    auto got =
        nettest::readUntil(fds.back(), [](const std::string& s) { return s.find("first\n") != std::string::npos; });
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  }
  // Every handler has returned, and the streams still carry what comes later.
  EXPECT_EQ(st.returned.load(), kClients);
  {
    std::lock_guard lk(st.mu);
    for (auto& s : st.all) EXPECT_TRUE(s->send("later\n"));
  }
  for (int fd : fds)
    EXPECT_NE(nettest::readUntil(fd, [](const std::string& s) { return s.find("later\n") != std::string::npos; })
                  .find("later\n"),
              std::string::npos);
  EXPECT_EQ(st.closed.load(), 0);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(nettest::waitFor([&] { return st.closed.load() == kClients; }));
  EXPECT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 0; }));
  std::lock_guard lk(st.mu);
  for (auto& s : st.all) EXPECT_FALSE(s->send("gone\n"));
}

// A client that stops reading: its stream ends when more waits than a
// stream may hold, and, paced below that, at the write deadline; memory is
// never held without bound.
TEST(ServerStreams, AClientThatStopsReadingEndsItsStream) {
  for (bool paced : {false, true}) {
    Streams st;
    net::ServerOptions opts;
    opts.writeTimeout = 300ms;
    auto srv = start(st.handler(), opts);
    ASSERT_TRUE(srv);
    int fd = openStream(srv->addr());
    ASSERT_TRUE(nettest::waitFor([&] { return st.returned.load() == 1; }));
    std::shared_ptr<net::ResponseStream> s;
    {
      std::lock_guard lk(st.mu);
      s = st.all.front();
    }
    const std::string block(256 * 1024, 'x');
    auto until = std::chrono::steady_clock::now() + 20s;
    size_t most = 0;
    while (!s->closed() && std::chrono::steady_clock::now() < until) {
      most = std::max(most, s->queuedBytes());
      if (paced && s->queuedBytes() >= 2 * block.size()) std::this_thread::sleep_for(5ms);
      else if (!s->send(block)) break;
    }
    EXPECT_TRUE(nettest::waitFor([&] { return st.closed.load() == 1; })) << "paced " << paced;
    EXPECT_TRUE(s->closed()) << "paced " << paced;
    if (paced) { EXPECT_LE(most, 3 * block.size()); }
    ::close(fd);
    EXPECT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 0; }));
  }
}
