// The bare proxy role against a fake backend: forwarding with the client
// address, the two routes it answers itself, 502 while the backend is down,
// event streams and WebSockets passed through as they come.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "net/event_loop.hpp"
#include "net/http_client.hpp"
#include "net/loop_websocket.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "roles_process.hpp"
#include "util/env.hpp"

namespace {

using namespace roles_e2e;

struct FakeBackend {
  std::atomic<int> hits{0};
  std::atomic<int> pairHits{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::unique_ptr<net::Server> server;

  void start(net::ServerOptions o = {}) {
    auto s = net::Server::start(
        "127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }, o);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  void serve(net::ResponseWriter& w, net::Request& r) {
    ++hits;
    if (r.path == "/api/pair/start" || r.path == "/mcp") ++pairHits;
    if (r.path == "/stream") {
      w.header().set("Content-Type", "text/event-stream");
      w.write("data: one\n\n");
      w.flush();
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
      w.write("data: two\n\n");
      return;
    }
    if (r.path == "/guarded") return net::httpError(w, "unauthorized", 401);
    if (r.path == "/ws") {
      auto c = net::wsAcceptOnLoop(net::LoopPool::shared().next(), w, r, {});
      if (!c) return;
      std::weak_ptr<net::LoopWs> weak = c;
      c->start({[weak](net::WsMessage& m) {
                  if (auto c = weak.lock()) c->sendText("echo:" + m.data);
                },
                nullptr});
      return;
    }
    w.header().set("Content-Type", "text/plain");
    w.write("xff=" + r.headers.get("X-Forwarded-For") +
            " n=" + std::to_string(r.headers.values("X-Forwarded-For").size()));
  }
  void releaseStream() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

class ProxyE2E : public ::testing::Test {
 protected:
  void startProxy(const std::string& backend) {
    std::vector<std::string> env = {"HOME=" + dir_.path(), "XDG_STATE_HOME=" + dir_.path() + "/state",
                                    "PATH=/usr/bin:/bin", "QUORVEL_BETA_TOKEN=owner-secret",
                                    "QUORVEL_BETA_AUTH_DELAY_MS=1"};
    proxy_ = std::make_unique<Child>(std::vector<std::string>{"proxy", "--addr", loopback(0), "--backend", backend},
                                     env, dir_.path() + "/proxy.out");
    listen_ = bannerAddr(dir_.path() + "/proxy.out");
    ASSERT_NE(listen_, "") << util::readFile(dir_.path() + "/proxy.out").value_or("");
    ASSERT_TRUE(waitFor([&] {
      auto r = net::httpGet("http://" + listen_ + "/probe", std::chrono::milliseconds(500));
      return r.has_value();
    }));
  }
  util::Result<net::ClientResponse> get(const std::string& path, net::Headers h = {}) {
    net::ClientRequest req;
    req.url = "http://" + listen_ + path;
    req.headers = h;
    req.timeout = std::chrono::seconds(10);
    return net::httpDo(req);
  }
  // A raw connection to the proxy (-1 when it cannot be made).
  int dialProxy() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)std::stoi(listen_.substr(listen_.rfind(':') + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, (sockaddr*)&a, sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }
  TempDir dir_;
  std::string listen_;
  std::unique_ptr<Child> proxy_;
};

TEST_F(ProxyE2E, ForwardsWithTheAddressItSaw) {
  FakeBackend b;
  b.start();
  startProxy(b.server->addr());
  EXPECT_EQ(*util::readFile(dir_.path() + "/proxy.out"), "QUORVEL Beta proxy " + listen_ + " -> sessiond " +
                                                             b.server->addr() + " (sessions survive this process)\n");
  net::Headers h;
  h.set("X-Forwarded-For", "6.6.6.6");  // a client's claim is not passed on
  auto r = get("/api/sessions?x=1", h);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "xff=127.0.0.1 n=1");
}

TEST_F(ProxyE2E, AnswersPairingAndMCPItselfAfterItsTokenCheck) {
  FakeBackend b;
  b.start();
  startProxy(b.server->addr());
  net::Headers bad;
  bad.set("Authorization", "Bearer wrong");
  for (const char* path : {"/api/pair/start", "/mcp"}) {
    auto r = get(path, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, "unauthorized\n");
    EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
  }
  net::Headers good;
  good.set("Authorization", "Bearer owner-secret");
  auto r = get("/api/pair/start", good);
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 401);
  EXPECT_EQ(b.pairHits.load(), 0) << "never reaches the backend";
  // With a trailing slash the path is the backend's.
  r = get("/mcp/", bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(b.pairHits.load(), 0);
}

TEST_F(ProxyE2E, BadGatewayWhileTheBackendIsDown) {
  // A loopback address of the test's own, where nothing listens yet.
  std::string down = randomLoopbackHost() + ":8099";
  startProxy(down);
  auto r = get("/api/sessions");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 502);
  // The client is told which process is missing, not an empty answer.
  EXPECT_EQ(r->body, "the session host (agent sessiond) is not answering at " + down +
                         ": it was stopped or has crashed; restart this front end (make run) to start it again\n");
  // The backend comes up at that address: requests succeed again.
  FakeBackend b;
  auto s = net::Server::start(down, [&](net::ResponseWriter& w, net::Request& q) { b.serve(w, q); });
  ASSERT_TRUE(s) << s.error();
  r = get("/api/sessions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Reads from a raw connection until `want` arrived or the time is up.
std::string readUntil(int fd, const std::string& want, std::chrono::seconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

TEST_F(ProxyE2E, EventStreamsArriveAsTheyAreWritten) {
  FakeBackend b;
  b.start();
  startProxy(b.server->addr());
  int fd = dialProxy();
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), (ssize_t)req.size());
  // The first event comes through while the backend still holds the stream.
  std::string got = readUntil(fd, "data: one", std::chrono::seconds(10));
  EXPECT_NE(got.find("data: one"), std::string::npos) << got;
  EXPECT_EQ(got.find("data: two"), std::string::npos);
  b.releaseStream();
  got += readUntil(fd, "data: two", std::chrono::seconds(10));
  EXPECT_NE(got.find("data: two"), std::string::npos) << got;
  ::close(fd);
}

// The proxy hands a request to its backend at the head: a refusal the
// backend gives at once reaches a client that has sent only part of a small
// body, instead of the proxy waiting out the body's idle deadline first.
TEST_F(ProxyE2E, ABackendsRefusalComesBeforeTheBody) {
  FakeBackend b;
  net::ServerOptions o;
  o.handleAtHead = true;  // a host that judges the head, as the proxy should let it
  b.start(o);
  startProxy(b.server->addr());
  int fd = dialProxy();
  ASSERT_GE(fd, 0);
  std::string req = "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello";
  ASSERT_EQ(::write(fd, req.data(), req.size()), (ssize_t)req.size());
  std::string got = readUntil(fd, "\r\n\r\n", std::chrono::seconds(60));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
  ::close(fd);
}

TEST_F(ProxyE2E, WebSocketsPassThroughBothWays) {
  FakeBackend b;
  b.start();
  startProxy(b.server->addr());
  auto c = net::wsDial("ws://" + listen_ + "/ws");
  ASSERT_TRUE(c) << c.error();
  for (std::string msg : {"hello", "again"}) {
    ASSERT_TRUE((*c)->sendText(msg));
    auto m = (*c)->read(std::chrono::seconds(10));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "echo:" + msg);
  }
  (*c)->close();
}

}  // namespace
