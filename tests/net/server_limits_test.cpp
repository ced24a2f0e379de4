// What the server does with clients that try to exhaust it: oversized header
// fields, stalled bodies, and more connections than it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;
using nettest::Latch;

namespace {

std::unique_ptr<net::Server> startServer(net::Handler h, net::ServerOptions opts = {}) {
  auto s = net::Server::start("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return std::move(*s);
}

std::string roundTrip(const std::string& addr, const std::string& req, bool* closed = nullptr) {
  int fd = nettest::dialTCP(addr);
  if (fd < 0) return "";
  nettest::sendAll(fd, req);
  auto resp = nettest::readUntil(
      fd, [](const std::string&) { return false; }, 10s, closed);
  ::close(fd);
  return resp;
}

bool healthy(const std::string& addr) {
  auto r = net::httpGet("http://" + addr + "/health", 5s);
  return r && r->status == 200 && r->body == "ok";
}

}  // namespace

// A single field of 64 KiB or more used to throw out of the parser and end
// the process; it is a 431, and the server goes on serving.
TEST(HttpServerLimits, OversizedHeaderFieldsAnswer431AndTheServerLives) {
  auto srv = startServer([](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
  const std::string big(70000, 'a');
  struct Case {
    const char* what;
    std::string req;
  } cases[] = {
      {"cookie", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + big + "\r\n\r\n"},
      {"host", "GET / HTTP/1.1\r\nHost: " + big + "\r\n\r\n"},
      {"subprotocol", "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Protocol: " + big + "\r\n\r\n"},
      {"name", "GET / HTTP/1.1\r\nHost: h\r\nX-" + big + ": 1\r\n\r\n"},
      {"64 KiB exactly", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(65536, 'c') + "\r\n\r\n"},
  };
  for (auto& c : cases) {
    bool closed = false;
    auto resp = roundTrip(srv->addr(), c.req, &closed);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 431 ")) << c.what << ": " << resp.substr(0, 80);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_TRUE(healthy(srv->addr())) << c.what;
  }
  // A long header made of ordinary fields still fits.
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  for (int i = 0; i < 20; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(3000, 'v') + "\r\n";
  EXPECT_TRUE(roundTrip(srv->addr(), many + "\r\n").starts_with("HTTP/1.1 200 "));
}

// A chunked body whose trailer is too large fails as a body, never by an
// exception past the handler: the client is answered (the handler's answer
// when it left the body unread) and the connection closes.
TEST(HttpServerLimits, OversizedTrailersFailTheBodyAndTheClientIsAnswered) {
  auto srv = startServer([](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/read" && !r.readBody(1 << 20)) return net::httpError(w, "body failed", 400);
    w.write("ok");
  });
  const std::string big(70000, 't');
  struct Case {
    const char* what;
    std::string path, want;
  } cases[] = {{"left unread", "/", "HTTP/1.1 200 "}, {"read by the handler", "/read", "HTTP/1.1 400 "}};
  for (auto& c : cases) {
    bool closed = false;
    auto resp =
        roundTrip(srv->addr(),
                  "POST " + c.path + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                      "X-Trailer: " + big + "\r\n\r\n",
                  &closed);
    EXPECT_TRUE(resp.starts_with(c.want)) << c.what << ": " << resp.substr(0, 80);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_TRUE(healthy(srv->addr())) << c.what;
  }
}

// The parser takes a head field by field as it arrives and bounds only the
// part it has not taken yet: the limit holds for the whole head however it
// arrives. (The pause lets the server take the first half on its own; the
// answer must be 431 either way.)
TEST(HttpServerLimits, AHeadOverTheLimitIn2PartsAnswers431) {
  net::ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  auto srv = startServer([](net::ResponseWriter& w, net::Request&) { w.write("ok"); }, opts);
  auto fields = [](int from) {
    std::string s;
    for (int i = from; i < from + 30; ++i) s += "X-F" + std::to_string(i) + ": " + std::string(120, 'v') + "\r\n";
    return s;  // about 3.8 KB
  };
  int fd = nettest::dialTCP(srv->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n" + fields(0));
  std::this_thread::sleep_for(50ms);
  nettest::sendAll(fd, fields(100) + "\r\n");
  auto resp = nettest::readAll(fd);
  ::close(fd);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 431 ")) << resp.substr(0, 80);
}

// A handler reading a body that stops arriving gets an error after the idle
// deadline, and its answer still reaches the client.
TEST(HttpServerLimits, StalledBodyReadFailsAfterTheIdleDeadline) {
  net::ServerOptions opts;
  opts.bodyIdleTimeout = 300ms;
  auto srv = startServer(
      [](net::ResponseWriter& w, net::Request& r) {
        auto b = r.readBody(1 << 20);
        if (!b) return net::httpError(w, "body failed", 400);
        w.write("got " + *b);
      },
      opts);
  for (std::string framing : {"Content-Length: 100\r\n\r\nx", "Transfer-Encoding: chunked\r\n\r\n64\r\nx"}) {
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    auto resp = roundTrip(srv->addr(), "POST / HTTP/1.1\r\nHost: h\r\n" + framing, &closed);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 ")) << resp;
    EXPECT_NE(resp.find("body failed"), std::string::npos) << resp;
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// After a handler that never read the body (a 401, say), the server drains
// only briefly: the answer arrives, says the connection closes, and it
// does, instead of waiting on the rest of a large body.
TEST(HttpServerLimits, DrainAfterAnUnreadBodyIsBounded) {
  net::ServerOptions opts;
  opts.drainTimeout = 200ms;
  opts.bodyIdleTimeout = 60s;
  auto srv = startServer([](net::ResponseWriter& w, net::Request&) { net::httpError(w, "unauthorized", 401); }, opts);
  auto start = std::chrono::steady_clock::now();
  int big = nettest::dialTCP(srv->addr());
  ASSERT_GE(big, 0);
  // A body of 8 MB, sent as fast as the server takes it.
  std::thread sender([&] {
    nettest::sendAll(big, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 8000000\r\n\r\n" + std::string(8000000, 'x'));
  });
  bool closed = false;
  auto resp = nettest::readUntil(
      big, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 401 ")) << resp.substr(0, 200);
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp.substr(0, 200);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::shutdown(big, SHUT_RDWR);
  sender.join();
  ::close(big);
  // A short body that arrives whole is drained and the connection kept.
  int fd = nettest::dialTCP(srv->addr());
  nettest::sendAll(fd, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  auto two = nettest::readUntil(fd, [](const std::string& s) {
    auto first = s.find("HTTP/1.1 401");
    return first != std::string::npos && s.find("HTTP/1.1 401", first + 1) != std::string::npos;
  });
  EXPECT_EQ(two.find("Connection: close"), std::string::npos) << two;
  ::close(fd);
}

// Over the per-peer cap a connection is answered 503 and closed at once;
// accept goes on, and a slot that frees is used again.
TEST(HttpServerLimits, ConnectionsOverThePeerCapAreRefusedAtOnce) {
  net::ServerOptions opts;
  opts.maxConnections = 64;
  opts.maxPerPeer = 2;
  auto srv = startServer([](net::ResponseWriter& w, net::Request&) { w.write("served"); }, opts);
  // Two connections that never send a header hold both slots.
  int a = nettest::dialTCP(srv->addr()), b = nettest::dialTCP(srv->addr());
  ASSERT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 2; }));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  int over = nettest::dialTCP(srv->addr());
  auto resp = nettest::readUntil(
      over, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 503 ")) << resp;
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(over);
  ::close(a);
  ASSERT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 1; }));
  auto ok = roundTrip(srv->addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("served"), std::string::npos) << ok;
  ::close(b);
}

// A full table makes room by closing the connection that has waited longest
// for a request; when every connection is busy in a handler, a new one is
// answered 503 at once.
TEST(HttpServerLimits, AFullTableClosesTheOldestIdleConnectionFirst) {
  net::ServerOptions opts;
  opts.maxConnections = 2;
  Latch release;
  std::atomic<int> held{0};
  auto srv = startServer(
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/hold") {
          ++held;
          release.wait(10s);
        }
        w.write("served");
      },
      opts);
  int oldest = nettest::dialTCP(srv->addr());
  ASSERT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 1; }));
  int younger = nettest::dialTCP(srv->addr());
  // Half a header: still waiting for its request, but younger.
  nettest::sendAll(younger, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 2; }));
  auto ok = roundTrip(srv->addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("served"), std::string::npos) << ok;
  bool closed = false;
  nettest::readUntil(
      oldest, [](const std::string&) { return false; }, 5s, &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection stays open";
  // The younger one is still served.
  nettest::sendAll(younger, "Host: h\r\nConnection: close\r\n\r\n");
  auto second = nettest::readUntil(
      younger, [](const std::string&) { return false; }, 10s);
  EXPECT_NE(second.find("served"), std::string::npos) << second;
  ::close(oldest);
  ::close(younger);

  // Two requests held in their handler: nothing to evict.
  ASSERT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 0; }));
  int h1 = nettest::dialTCP(srv->addr()), h2 = nettest::dialTCP(srv->addr());
  nettest::sendAll(h1, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  nettest::sendAll(h2, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(nettest::waitFor([&] { return held.load() == 2; }));
  auto refused = roundTrip(srv->addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  release.open();
  ::close(h1);
  ::close(h2);
}

// Many connections stalled mid-body neither hold a worker nor the server's
// slots for long: as the peer's share fills, the wait for body bytes
// shortens, and the handler then answers each and the connection closes.
TEST(HttpServerLimits, StalledBodiesDoNotLockOthersOut) {
  net::ServerOptions opts;
  opts.drainTimeout = 300ms;
  auto srv = startServer(
      [](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/health") w.write("ok");
        else net::httpError(w, "unauthorized", 401);
      },
      opts);
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = nettest::dialTCP(srv->addr());
    if (fd < 0) continue;
    nettest::sendAll(fd, "POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nx");
    fds.push_back(fd);
  }
  EXPECT_TRUE(nettest::waitFor([&] { return healthy(srv->addr()); }, 5s));
  // The share does not stay full: the stalled ones are cut short first.
  EXPECT_LT(srv->liveConnections(), 128u);
  for (int fd : fds) ::close(fd);
}

// A Content-Length no signed 64-bit count holds is refused with 400, as is
// one past 64 bits; the connection closes after the answer.
TEST(HttpServerLimits, ContentLengthBeyondSignedRangeAnswers400) {
  auto srv = startServer([](net::ResponseWriter& w, net::Request&) { w.write("served"); });
  for (std::string len : {"9223372036854775808", "18446744073709551615", "18446744073709551616"}) {
    bool closed = false;
    auto resp = roundTrip(srv->addr(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\nx", &closed);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 ")) << len << ": " << resp;
    EXPECT_TRUE(closed) << len;
  }
  auto ok = roundTrip(srv->addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("served"), std::string::npos) << ok;
}

// A client that stops reading while its response is written is cut off at
// the write deadline: the handler's write fails and its worker is free,
// instead of waiting on the client for as long as it likes.
TEST(HttpServerLimits, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  struct Result {
    std::atomic<bool> done{false}, failed{false};
  };
  auto res = std::make_shared<Result>();
  net::ServerOptions opts;
  opts.writeTimeout = 300ms;
  auto srv = startServer(
      [res](net::ResponseWriter& w, net::Request& r) {
        if (r.path != "/big") return void(w.write("ok"));
        const std::string block(1 << 20, 'x');
        bool ok = true;
        for (int i = 0; i < 256 && ok; ++i) ok = w.write(block);  // far more than socket buffers hold
        res->failed = !ok;
        res->done = true;
      },
      opts);
  int fd = nettest::dialTCP(srv->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!res->done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(res->done);
  EXPECT_TRUE(res->failed);
  ::close(fd);
  EXPECT_TRUE(healthy(srv->addr()));
}

// A host that knows its front ends counts a loopback connection once its
// head says whose it is: 600 local connections that never send a head take
// the room of neither the front end's clients nor a local client's /health.
TEST(HttpServerLimits, StalledLocalConnectionsLeaveTheFrontEndsClientsServed) {
  net::ServerOptions opts;
  opts.forwardSecret = "s3cret";
  auto srv = startServer([](net::ResponseWriter& w, net::Request& r) { w.write("peer=" + r.remoteAddr); }, opts);
  std::vector<int> stalled;
  for (int i = 0; i < 600; ++i)
    if (int fd = nettest::dialTCP(srv->addr()); fd >= 0) stalled.push_back(fd);
  ASSERT_EQ(stalled.size(), 600u);
  // Accepted in order: these come after every stalled one.
  auto forwarded = roundTrip(srv->addr(),
                             "GET /x HTTP/1.1\r\nHost: h\r\nX-Agent-Forwarded-Peer: s3cret 198.51.100.7:4000\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_TRUE(forwarded.starts_with("HTTP/1.1 200")) << forwarded;
  EXPECT_NE(forwarded.find("peer=198.51.100.7:4000"), std::string::npos) << forwarded;
  auto local = roundTrip(srv->addr(), "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(local.starts_with("HTTP/1.1 200")) << local;
  // The answered connections end on the server's side a moment after their
  // clients read the close; the stalled ones are all still there.
  EXPECT_TRUE(nettest::waitFor([&] { return srv->liveConnections() == 600u; })) << srv->liveConnections();
  for (int fd : stalled) ::close(fd);
}

// Work whose client has gone (reset) before a worker takes it is dropped,
// and one peer's queue for the workers is bounded (the rest wait on their
// loops): of a burst whose clients left, no handler runs afterwards; the
// one client that stayed is answered, and so is the next request.
TEST(HttpServerLimits, WorkOfClientsThatLeftIsDroppedAndAPeersQueueIsBounded) {
  auto& pool = net::WorkerPool::create(1);  // one worker, held below
  net::ServerOptions opts;
  opts.workers = &pool;
  opts.maxPerPeer = 256;
  opts.maxQueuedPerPeer = 32;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::atomic<int> ran{0};
  auto srv = startServer(
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/hold") {
          holding = true;
          released.wait();
        } else if (r.path == "/work") {
          ++ran;
        }
        w.write("ok");
      },
      opts);
  std::thread holder([&] { roundTrip(srv->addr(), "GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"); });
  EXPECT_TRUE(nettest::waitFor([&] { return holding.load(); }));
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = nettest::dialTCP(srv->addr());
    EXPECT_GE(fd, 0);
    if (fd < 0) continue;
    nettest::sendAll(fd, "GET /work HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  }
  EXPECT_TRUE(nettest::waitFor([&] { return pool.queued() == 32; }, 20s)) << pool.queued();
  // All but the last client go away with a reset.
  int stays = fds.back();
  fds.pop_back();
  for (int fd : fds) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  release.set_value();
  holder.join();
  auto answer = nettest::readAll(stays);
  ::close(stays);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  auto after = roundTrip(srv->addr(), "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200")) << after;
  EXPECT_EQ(ran.load(), 1);
}
