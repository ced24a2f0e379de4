/*
 * Starts real servers on loopback and checks what clients see of them: framing, keep-alive, body
 * caps, deadlines, failing handlers, shutdown and listen errors. Most tests write raw request
 * bytes to a socket and search the raw answer, since a client library would hide the chunk and
 * header details under test; httpGet serves where status and body are enough. Handlers run apart
 * from the test's own thread, so the two meet through latches, atomics and polling. Whatever a
 * handler captures by reference is declared before its server, so that it is destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;
using nettest::Latch;

namespace {

// Port 0 has the system pick a free port, so tests must take the address from addr().
std::unique_ptr<net::Server> startTestServer(net::Handler h, net::ServerOptions opts = {}) {
  auto s = net::Server::start("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return std::move(*s);
}

}  // namespace

TEST(HttpServer, AnswersWithLengthAndKeepsConnectionAlive) {
  auto srv = startTestServer([](net::ResponseWriter& w, net::Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.write("path=" + r.path + " q=" + r.query("a") + " raw=" + r.rawPath + " remote=" + r.remoteAddr.substr(0, 10));
  });
  int fd = nettest::dialTCP(srv->addr());
  ASSERT_GE(fd, 0);
  // The second round reuses the socket, so it passes only if the first answer left the connection
  // open.
  for (int i = 0; i < 2; ++i) {
    // The path's %20 decodes to a space while rawPath keeps it; %26 must be decoded after the
    // query is split, so that a is "1&2" and not cut at the ampersand.
    ASSERT_TRUE(nettest::sendAll(fd, "GET /x%20y?a=1%262 HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto resp = nettest::readUntil(
        fd, [](const std::string& s) { return s.find("remote=") != std::string::npos && s.ends_with("127.0.0.1:"); });
    EXPECT_NE(resp.find("HTTP/1.1 200 OK"), std::string::npos) << resp;
    EXPECT_NE(resp.find("Content-Length: "), std::string::npos) << resp;
    EXPECT_NE(resp.find("path=/x y q=1&2 raw=/x%20y"), std::string::npos) << resp;
  }
  ::close(fd);
}

TEST(HttpServer, FlushStreamsChunksBeforeHandlerEnds) {
  Latch firstSeen;
  auto srv = startTestServer([&](net::ResponseWriter& w, net::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: one\n\n");
    w.flush();
    // Holds the handler open until the client has the first piece, which proves that flush sent it
    // and not the handler's return.
    firstSeen.wait(10s);
    w.write("data: two\n\n");
  });
  int fd = nettest::dialTCP(srv->addr());
  nettest::sendAll(fd, "GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = nettest::readUntil(fd, [](const std::string& s) { return s.find("data: one") != std::string::npos; });
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_EQ(first.find("data: two"), std::string::npos);
  firstSeen.open();
  // A zero-length chunk ends a chunked body, so the rest is complete here.
  auto rest = nettest::readUntil(fd, [](const std::string& s) { return s.find("0\r\n\r\n") != std::string::npos; });
  EXPECT_NE(rest.find("data: two"), std::string::npos) << rest;
  ::close(fd);
}

TEST(HttpServer, ReadsBodiesThroughTheirCap) {
  auto srv = startTestServer([](net::ResponseWriter& w, net::Request& r) {
    // With a cap of 10, the 5-byte bodies pass, whether sized or chunked (3 + 2), and the 20-byte
    // one is refused.
    auto b = r.readBody(10);
    if (!b) return net::httpError(w, b.error() == net::BodyError::TooLarge ? "too large" : "failed", 413);
    w.write("got:" + *b);
  });
  struct Case {
    std::string req, want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "got:hello"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "got:abcde"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n01234567890123456789", "too large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nabcd", "got:abcd"},
  };
  for (auto& c : cases) {
    int fd = nettest::dialTCP(srv->addr());
    nettest::sendAll(fd, c.req);
    // Searching anywhere in the answer lets an interim 100 Continue come before the final one.
    auto resp = nettest::readUntil(fd, [&](const std::string& s) { return s.find(c.want) != std::string::npos; });
    EXPECT_NE(resp.find(c.want), std::string::npos) << c.req << "\n---\n" << resp;
    ::close(fd);
  }
}

TEST(HttpServer, HeaderDeadlineClosesSlowClients) {
  net::ServerOptions opts;
  opts.headerTimeout = 300ms;
  auto srv = startTestServer([](net::ResponseWriter& w, net::Request&) { w.write("ok"); }, opts);
  int fd = nettest::dialTCP(srv->addr());
  nettest::sendAll(fd, "GET / HTTP/1.1\r\nHost:");  // never finished
  bool closed = false;
  // The predicate never holds, so reading ends at the server's close or after 10 s, and the flag
  // tells which.
  nettest::readUntil(
      fd, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 0; }));
}

TEST(HttpServer, HandlerFailureEndsOnlyItsConnection) {
  auto srv = startTestServer([](net::ResponseWriter& w, net::Request& r) {
    // Thrown before anything is written, so a whole 500 answer can still be sent.
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.write("fine");
  });
  auto bad = net::httpGet("http://" + srv->addr() + "/boom", 5s);
  ASSERT_TRUE(bad.has_value()) << bad.error();
  EXPECT_EQ(bad->status, 500);
  auto good = net::httpGet("http://" + srv->addr() + "/", 5s);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->body, "fine");
}

TEST(HttpServer, HeadAndNoBodyStatuses) {
  auto srv = startTestServer([](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/204") {
      w.writeHeader(204);
      return;
    }
    w.write("twelve bytes");
  });
  int fd = nettest::dialTCP(srv->addr());
  // Both requests go out in one send; the close on the second lets readAll run to the end of the
  // connection.
  nettest::sendAll(fd, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET /204 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto all = nettest::readAll(fd, 5s);
  // HEAD reports the length the handler wrote, 12 for "twelve bytes", but must leave out the text
  // itself.
  EXPECT_NE(all.find("Content-Length: 12"), std::string::npos) << all;
  EXPECT_EQ(all.find("twelve bytes"), std::string::npos) << all;
  EXPECT_NE(all.find("HTTP/1.1 204"), std::string::npos) << all;
  ::close(fd);
}

TEST(HttpServer, ClientGoneIsSeenAndStopEndsConnections) {
  std::atomic<bool> sawGone{false};
  Latch entered;
  auto srv = startTestServer([&](net::ResponseWriter& w, net::Request& r) {
    w.flush();
    entered.open();
    // Polls for at most 10 s (1000 times 10 ms), so an unnoticed departure fails the test without
    // hanging it.
    for (int i = 0; i < 1000 && !w.clientGone(); ++i) std::this_thread::sleep_for(10ms);
    sawGone = w.clientGone();
  });
  int fd = nettest::dialTCP(srv->addr());
  nettest::sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client may leave only once the handler is running, or there would be nobody to notice it.
  ASSERT_TRUE(entered.wait());
  ::close(fd);
  EXPECT_TRUE(nettest::waitFor([&] { return sawGone.load(); }));
  srv->stop();
  EXPECT_EQ(nettest::dialTCP(srv->addr()), -1);
}

TEST(HttpServer, ListenFailuresAreReported) {
  auto a = net::Server::start("127.0.0.1:0", [](net::ResponseWriter&, net::Request&) {});
  ASSERT_TRUE(a.has_value());
  // The first server still holds this port, so a second listen on it must fail.
  auto b = net::Server::start((*a)->addr(), [](net::ResponseWriter&, net::Request&) {});
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().find("listen tcp"), std::string::npos);
  EXPECT_FALSE(net::Server::start("no-port", [](net::ResponseWriter&, net::Request&) {}).has_value());
}
