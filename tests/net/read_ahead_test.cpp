// What request bodies may hold before their handler judged them: a small
// window per request, within a budget per peer address and one for the
// process; and a server that keeps to it for clients on the LAN.
#include <gtest/gtest.h>

#include "net/read_ahead.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"
#include "util/lan_netns.hpp"
#include "util/tcp_dial.hpp"

using namespace std::chrono_literals;
using net::detail::ReadAheadBudget;
using net::detail::ReadAheadGrant;

TEST(ReadAheadBudget, GrantsWithinThePeersShareAndTheProcesssBudget) {
  ReadAheadBudget b(100, 250);
  struct Step {
    const char* peer;
    size_t want, granted;
  } steps[] = {
      {"a", 60, 60},    // within both
      {"a", 60, 40},    // the rest of a's share
      {"a", 10, 0},     // a's share is spent
      {"b", 100, 100},  // another peer has its own share
      {"c", 100, 50},   // the process's budget runs out first
      {"d", 1, 0},      // and then nobody gets any
  };
  for (auto& s : steps) EXPECT_EQ(b.take(s.peer, s.want), s.granted) << s.peer << " " << s.want;
  EXPECT_EQ(b.held(), 250u);
  b.give("a", 100);
  EXPECT_EQ(b.heldBy("a"), 0u);
  EXPECT_EQ(b.take("d", 80), 80u);
  {
    ReadAheadGrant g(b, "e", 30);  // given back when it goes
    EXPECT_EQ(g.bytes(), 20u);
    EXPECT_EQ(b.held(), 250u);
  }
  EXPECT_EQ(b.held(), 230u);
}

// A client on the LAN that sends a large body with a token it does not
// hold is judged as soon as its head and a small window are in: the
// handler runs (and refuses it) while the client still sends, and no more
// of its body than the window was read ahead. Read whole ahead of the
// handler, the body's first half a megabyte sat in memory first, and a
// client that stalled below that held the handler back for the body's idle
// deadline.
TEST(ReadAheadBudget, AStrangersBodyWaitsForItsHandler) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  net::ServerOptions o;
  o.bodyIdleTimeout = 120s;  // far past the test's own wait
  std::atomic<size_t> seenAhead{0};
  auto s = net::Server::start(
      std::string(kLanServer) + ":0",
      [&](net::ResponseWriter& w, net::Request& r) {
        // What the handler can take before the client sends more: what
        // was read ahead of it.
        std::string first;
        if (r.body) (void)r.body->read(first, 1 << 20);
        seenAhead = first.size();
        if (r.headers.get("Authorization") != "Bearer right") return net::httpError(w, "unauthorized", 401);
        w.write("ok");
      },
      o);
  ASSERT_TRUE(s) << s.error();
  int port = std::stoi((*s)->addr().substr((*s)->addr().rfind(':') + 1));
  int fd = dialFrom(lanClient(0), kLanServer, port);
  ASSERT_GE(fd, 0);
  // 200 KiB of a megabyte, then the client stalls.
  ASSERT_TRUE(nettest::sendAll(fd,
                               "POST /api/x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer nope\r\n"
                               "Content-Length: 1000000\r\n\r\n" +
                                   std::string(200 * 1024, 'z')));
  auto got = nettest::readUntil(
      fd, [](const std::string& a) { return a.find("unauthorized") != std::string::npos; }, 60s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got.substr(0, 100);
  EXPECT_GT(seenAhead.load(), 0u);
  EXPECT_LE(seenAhead.load(), ReadAheadBudget::kWindow);
  ::close(fd);
  EXPECT_TRUE(nettest::waitFor([] { return ReadAheadBudget::shared().held() == 0; }));
}
