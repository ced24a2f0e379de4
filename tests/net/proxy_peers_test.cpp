// The proxy's waits on its peers cost no worker: a client's body goes to
// the backend from the connection's loop at the pace both take it, a
// backend's answer to an upgrade is awaited there too, and a refusal the
// backend gives before the body ends the body there and then.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http_client.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace {

// A proxy to `backend` whose handlers share two workers, with `/health`
// answered beside it.
std::unique_ptr<net::Server> twoWorkerProxy(const std::string& backend, net::ServerOptions o = {}) {
  o.workers = &net::WorkerPool::create(2);
  auto s = net::Server::start(
      "127.0.0.1:0",
      [proxy = net::reverseProxy(backend)](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/health") return (void)w.write("ok");
        proxy(w, r);
      },
      o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return std::move(*s);
}

bool proxyAnswersHealth(const std::string& addr) {
  auto r = net::httpGet("http://" + addr + "/health", 5s);
  return r && r->status == 200 && r->body == "ok";
}

std::string bodyPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i / 997 + i) % 26);
  return s;
}

// A host that takes bodies only with a token, and answers with the size
// and a hash of the body it got whole.
std::unique_ptr<net::Server> bodyHost() {
  auto s = net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) {
    if (r.headers.get("Authorization") != "Bearer t") return net::httpError(w, "unauthorized", 401);
    net::whenBodyArrives(w, r, 8u << 20, [](net::ResponseWriter& w2, net::Request& r2) {
      auto body = r2.readBody(8u << 20);
      if (!body) return net::httpError(w2, "bad body", 400);
      w2.write("got " + std::to_string(body->size()) + " " + std::to_string(std::hash<std::string>{}(*body)));
    });
  });
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return std::move(*s);
}

std::string hexLen(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// Clients that stop sending their bodies partway, past the read-ahead (with
// a length, in chunks) or after the host's 100 Continue reached them: the
// two workers stay free for others, and each body reaches the host whole
// once its client sends the rest.
TEST(ProxiedBodies, SlowBodiesHoldNoWorker) {
  auto host = bodyHost();
  auto front = twoWorkerProxy(host->addr());
  const std::string big = bodyPattern(1u << 20);
  const size_t cut = net::kBodyReadAhead + 64 * 1024;
  const std::string auth = "Authorization: Bearer t\r\n";
  struct Client {
    int fd;
    std::string rest;  // sent once the workers were shown free
    std::string body;  // what the host must get
  };
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) {
    // A length, and the body stopped past the read-ahead.
    int fd = nettest::dialTCP(front->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, "POST /up HTTP/1.1\r\nHost: h\r\n" + auth + "Content-Length: " + std::to_string(big.size()) +
                             "\r\n\r\n" + big.substr(0, cut));
    clients.push_back({fd, big.substr(cut), big});
    // Chunks, stopped the same way.
    fd = nettest::dialTCP(front->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, "POST /up HTTP/1.1\r\nHost: h\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n" +
                             hexLen(cut) + "\r\n" + big.substr(0, cut) + "\r\n");
    clients.push_back({fd, hexLen(big.size() - cut) + "\r\n" + big.substr(cut) + "\r\n0\r\n\r\n", big});
    // A client that waits for 100 Continue, then sends a byte and stops.
    fd = nettest::dialTCP(front->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(
        fd, "POST /up HTTP/1.1\r\nHost: h\r\n" + auth + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
    auto cont = nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(cont.starts_with("HTTP/1.1 100 Continue\r\n")) << cont;
    std::string small = bodyPattern(1000);
    nettest::sendAll(fd, small.substr(0, 1));
    clients.push_back({fd, small.substr(1), small});
  }
  EXPECT_TRUE(proxyAnswersHealth(front->addr()));

  for (auto& c : clients) nettest::sendAll(c.fd, c.rest);
  for (auto& c : clients) {
    std::string want = "got " + std::to_string(c.body.size()) + " " + std::to_string(std::hash<std::string>{}(c.body));
    auto answer = nettest::readUntil(c.fd, [&](const std::string& s) { return s.find(want) != std::string::npos; });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find(want), std::string::npos) << answer.substr(0, 200);
    ::close(c.fd);
  }
  front->stop();
  host->stop();
}

// A host that refuses a request once it has seen its head and the first
// part of its body: the client that stopped sending gets the refusal at
// once (not after the idle deadline), and its connection closes after it.
TEST(ProxiedBodies, AnEarlyRefusalEndsTheBody) {
  auto host = bodyHost();
  auto front = twoWorkerProxy(host->addr());
  const size_t cut = net::kBodyReadAhead + 64 * 1024;
  const std::string part = bodyPattern(cut);
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"length", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n" + part},
      {"chunked",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + hexLen(cut) + "\r\n" + part + "\r\n"},
  };
  for (auto& c : cases) {
    int fd = nettest::dialTCP(front->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, c.request);
    bool closed = false;
    auto answer = nettest::readUntil(
        fd, [](const std::string&) { return false; }, 10s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << c.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("unauthorized"), std::string::npos) << c.what;
    EXPECT_TRUE(closed) << c.what;
    ::close(fd);
  }
  front->stop();
  host->stop();
}

// A chunked body that breaks off (its client falls silent past the idle
// deadline) never reaches the host as a whole body: the host's connection
// is cut and the client is told.
TEST(ProxiedBodies, ABodyThatBreaksOffIsNeverPassedOnAsWhole) {
  std::atomic<int> seen{0}, whole{0};
  auto host = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.readBody(1 << 20);
    if (body) ++whole;
    ++seen;
    w.write(body ? "got " + *body : "broken");
  });
  ASSERT_TRUE(host) << host.error();
  net::ServerOptions o;
  o.bodyIdleTimeout = 300ms;
  auto front = twoWorkerProxy((*host)->addr(), o);
  int fd = nettest::dialTCP(front->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  auto answer = nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  ASSERT_TRUE(nettest::waitFor([&] { return seen.load() == 1; }));
  EXPECT_EQ(whole.load(), 0);
  ::close(fd);
  front->stop();
  (*host)->stop();
}

namespace {

// A backend that takes requests and answers none until told: it keeps each
// connection whose head it read.
struct HeldRequests {
  int listener = -1;
  std::string addr;
  std::mutex mu;
  std::vector<int> conns;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  HeldRequests() {
    addr = nettest::listenLoopback(listener);
    if (addr.empty()) return;
    acceptor = std::thread([this] {
      while (!stop.load()) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        auto head =
            nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
        std::lock_guard lk(mu);
        conns.push_back(fd);
      }
    });
  }
  ~HeldRequests() {
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    for (int fd : conns) ::close(fd);
    ::close(listener);
  }
  size_t held() {
    std::lock_guard lk(mu);
    return conns.size();
  }
};

}  // namespace

// Upgrades whose backend has not answered yet hold no worker; once it
// switches, each client is joined to it both ways.
TEST(ProxiedUpgrades, AWaitForTheSwitchHoldsNoWorker) {
  HeldRequests backend;
  ASSERT_FALSE(backend.addr.empty());
  auto front = twoWorkerProxy(backend.addr);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    int fd = nettest::dialTCP(front->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: x-test\r\n\r\n");
    clients.push_back(fd);
  }
  ASSERT_TRUE(nettest::waitFor([&] { return backend.held() == 4; })) << backend.held();
  EXPECT_TRUE(proxyAnswersHealth(front->addr()));

  std::vector<int> held;
  {
    std::lock_guard lk(backend.mu);
    held = backend.conns;
  }
  for (size_t i = 0; i < held.size(); ++i)
    nettest::sendAll(
        held[i],
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x-test\r\n\r\nfrom-" + std::to_string(i));
  // Which client got which backend connection is the proxy's choice: each
  // hears one, and what it writes reaches that one.
  for (int fd : clients) {
    auto got = nettest::readUntil(fd, [](const std::string& s) {
      auto at = s.find("from-");
      return at != std::string::npos && s.size() > at + 5;
    });
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    std::string tag = got.substr(got.find("from-") + 5);
    nettest::sendAll(fd, "to-" + tag + ";");
    int peer = held[std::stoul(tag)];
    auto echo = nettest::readUntil(peer, [&](const std::string& s) { return s.find(";") != std::string::npos; });
    EXPECT_EQ(echo, "to-" + tag + ";");
    ::close(fd);
  }
  front->stop();
}

// An answer the backend cuts short is never passed on as a whole one: the
// client's connection ends without the end of the chunked body.
TEST(ProxiedAnswers, OneCutShortIsNeverPassedOnAsWhole) {
  HeldRequests backend;
  ASSERT_FALSE(backend.addr.empty());
  auto front = twoWorkerProxy(backend.addr);
  int fd = nettest::dialTCP(front->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, "GET /download HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(nettest::waitFor([&] { return backend.held() == 1; }));
  int held;
  {
    std::lock_guard lk(backend.mu);
    held = backend.conns[0];
  }
  nettest::sendAll(held, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ::shutdown(held, SHUT_RDWR);
  bool closed = false;
  auto got = nettest::readUntil(
      fd, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  auto body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  EXPECT_EQ(body, "5\r\nhello\r\n") << got;
  EXPECT_TRUE(closed);
  ::close(fd);
  front->stop();
}

// A proxy that cannot read the backend's secret still names a client from
// elsewhere, unproven, so the backend refuses it instead of serving it as
// one of its own machine; a client of the proxy's own machine is passed on
// as local, which it is.
TEST(ProxiedClients, OneFromElsewhereIsNeverPassedOnAsLocalWithoutTheSecret) {
  net::ServerOptions bo;
  bo.forwardSecretSource = [] { return std::string("s3cret"); };
  auto host = net::Server::start(
      "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { w.write("peer=" + r.remoteAddr); }, bo);
  ASSERT_TRUE(host) << host.error();
  net::ReverseProxyOptions po;
  po.forwardSecret = [] { return std::string(); };  // the file cannot be read
  // The client each request stands for, as the proxy's own server would
  // have seen it.
  auto front = net::Server::start(
      "127.0.0.1:0", [proxy = net::reverseProxy((*host)->addr(), po)](net::ResponseWriter& w, net::Request& r) {
        r.remoteAddr = r.headers.get("X-Test-Client");
        proxy(w, r);
      });
  ASSERT_TRUE(front) << front.error();
  struct Case {
    const char* client;
    int status;
    const char* body;
  } cases[] = {{"198.51.100.7:4000", 503, "could not prove its client"},
               {"[2001:db8::7]:4000", 503, "could not prove its client"},
               {"127.0.0.1:4000", 200, "peer=127.0.0.1:"}};
  for (auto& c : cases) {
    net::ClientRequest req;
    req.url = "http://" + (*front)->addr() + "/who";
    req.headers.set("X-Test-Client", c.client);
    auto res = net::httpDo(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status) << c.client << ": " << res->body;
    EXPECT_NE(res->body.find(c.body), std::string::npos) << c.client << ": " << res->body;
  }
  (*front)->stop();
  (*host)->stop();
}
