#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/event_loop.hpp"
#include "net/http_client.hpp"
#include "net/loop_websocket.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;
using nettest::Latch;

namespace {

struct ProxyPair {
  Latch secondEvent;
  std::unique_ptr<net::Server> backend, front;

  ProxyPair() {
    auto b = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      if (r.path == "/echo") {
        auto body = r.readBody(1 << 20);
        w.header().set("X-Seen-Host", r.host);
        w.write("xff=" + r.headers.get("X-Forwarded-For") + " m=" + r.method + " t=" + r.target + " auth=" +
                r.headers.get("Authorization") + " hop=" + r.headers.get("Keep-Alive") + " body=" + body.value_or("?"));
        return;
      }
      if (r.path == "/events") {
        w.header().set("Content-Type", "text/event-stream");
        w.write("data: first\n\n");
        w.flush();
        secondEvent.wait(10s);
        w.write("data: second\n\n");
        return;
      }
      if (r.path == "/ws") {
        net::WsAcceptOptions o;
        o.subprotocols = {"proto.x"};
        auto c = net::wsAcceptOnLoop(net::LoopPool::shared().next(), w, r, o);
        if (!c) return;
        std::weak_ptr<net::LoopWs> weak = c;
        c->start({[weak, xff = r.headers.get("X-Forwarded-For")](net::WsMessage& m) {
                    if (auto c = weak.lock()) c->sendText("back:" + m.data + ":" + xff);
                  },
                  nullptr});
        return;
      }
      net::httpError(w, "404 page not found", 404);
    });
    EXPECT_TRUE(b.has_value());
    backend = std::move(*b);
    auto f = net::Server::start("127.0.0.1:0", net::reverseProxy(backend->addr()));
    EXPECT_TRUE(f.has_value());
    front = std::move(*f);
  }
};

}  // namespace

TEST(ReverseProxy, ForwardsRequestsWithForwardedFor) {
  ProxyPair p;
  net::ClientRequest r;
  r.method = "POST";
  r.url = "http://" + p.front->addr() + "/echo?a=1&b=%20";
  r.headers.set("Authorization", "Bearer t");
  r.headers.set("X-Forwarded-For", "10.0.0.9");
  r.headers.set("Keep-Alive", "timeout=5");
  r.body = "payload";
  auto res = net::httpDo(r);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "xff=10.0.0.9, 127.0.0.1 m=POST t=/echo?a=1&b=%20 auth=Bearer t hop= body=payload");
  EXPECT_EQ(res->headers.get("X-Seen-Host"), p.front->addr());  // the client's Host is kept
  auto nf = net::httpGet("http://" + p.front->addr() + "/nothing");
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
}

TEST(ReverseProxy, EventStreamArrivesUnbuffered) {
  ProxyPair p;
  int fd = nettest::dialTCP(p.front->addr());
  nettest::sendAll(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = nettest::readUntil(fd, [](const std::string& s) { return s.find("data: first") != std::string::npos; });
  EXPECT_NE(first.find("data: first"), std::string::npos) << first;
  EXPECT_NE(first.find("text/event-stream"), std::string::npos) << first;
  EXPECT_EQ(first.find("data: second"), std::string::npos);
  p.secondEvent.open();
  auto rest = nettest::readUntil(fd, [](const std::string& s) { return s.find("data: second") != std::string::npos; });
  EXPECT_NE(rest.find("data: second"), std::string::npos);
  ::close(fd);
}

TEST(ReverseProxy, PassesWebSocketUpgradesBothWays) {
  ProxyPair p;
  net::WsDialOptions d;
  d.subprotocols = {"proto.x"};
  auto c = net::wsDial("ws://" + p.front->addr() + "/ws", d);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)->subprotocol(), "proto.x");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*c)->sendText("m" + std::to_string(i)));
    auto m = (*c)->read(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "back:m" + std::to_string(i) + ":127.0.0.1");
  }
  EXPECT_TRUE((*c)->ping(5s)) << (*c)->closeReason();
  (*c)->close();
}

TEST(ReverseProxy, BackendDownAnswers502) {
  // A port bound without listening refuses every connection, and no other
  // server (of a test running beside this one) can take it meanwhile.
  int dead = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(dead, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(dead, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dead};
  const std::string deadAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto f = net::Server::start("127.0.0.1:0", net::reverseProxy(deadAddr));
  ASSERT_TRUE(f.has_value());
  auto res = net::httpGet("http://" + (*f)->addr() + "/api/sessions");
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "");
  auto ws = net::wsDial("ws://" + (*f)->addr() + "/ws");
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().find("502"), std::string::npos) << ws.error();
}

namespace {

// A raw connection from a chosen loopback source address.
int dialFrom(const std::string& from, const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  auto colon = addr.rfind(':');
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string askFrom(const std::string& from, const std::string& addr, const std::string& req) {
  int fd = dialFrom(from, addr);
  if (fd < 0) return "";
  nettest::sendAll(fd, req);
  auto resp = nettest::readUntil(fd, [](const std::string&) { return false; });
  ::close(fd);
  return resp;
}

}  // namespace

// The host trusts the client address its own front end sends only with the
// right secret: it then sees and counts each client as itself, and the
// private header never reaches a handler. A refusal the host answers before
// taking a body reaches the client as it is, not as a 502.
TEST(ReverseProxy, ForwardedClientsAreSeenAndCountedAsThemselves) {
  nettest::Latch release;
  std::atomic<int> held{0};
  net::ServerOptions bo;
  bo.forwardSecret = "s3cret";
  bo.maxPerPeer = 2;
  auto b = net::Server::start(
      "127.0.0.1:0",
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/hold") {
          ++held;
          release.wait(10s);
        }
        if (r.path == "/upload") return net::httpError(w, "forbidden folder", 403);
        w.write("peer=" + r.remoteAddr.substr(0, r.remoteAddr.rfind(':')) +
                " header=" + std::to_string(r.headers.has(net::kForwardedPeerHeader)));
      },
      bo);
  ASSERT_TRUE(b.has_value());
  auto frontWith = [&](std::string secret) {
    net::ReverseProxyOptions po;
    po.forwardSecret = [secret] { return secret; };
    auto f = net::Server::start("127.0.0.1:0", net::reverseProxy((*b)->addr(), po));
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  };
  auto front = frontWith("s3cret");
  auto wrong = frontWith("guess");
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

  struct Case {
    std::string what, from, target, extra, seen;
  } cases[] = {
      {"through the front end", "127.0.0.2", front->addr(), "", "peer=127.0.0.2 header=0"},
      {"no header, direct", "127.0.0.2", (*b)->addr(), "", "peer=127.0.0.2 header=0"},
      // A name the host cannot check is refused, never served as local.
      {"a wrong secret", "127.0.0.2", wrong->addr(), "", "HTTP/1.1 503 "},
      {"a forged header, direct", "127.0.0.2", (*b)->addr(), "X-Agent-Forwarded-Peer: s3cre 10.9.9.9:1\r\n",
       "HTTP/1.1 503 "},
  };
  for (auto& c : cases) {
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\n" + c.extra + "Connection: close\r\n\r\n";
    auto resp = askFrom(c.from, c.target, req);
    EXPECT_NE(resp.find(c.seen), std::string::npos) << c.what << ": " << resp;
    if (c.seen.starts_with("HTTP/1.1 503")) {
      EXPECT_EQ(resp.find("peer="), std::string::npos) << c.what << ": " << resp;
    }
  }

  // The host counts a connection until it has finished with it, a moment
  // after the client saw the close: the share below starts empty.
  ASSERT_TRUE(nettest::waitFor([&] { return (*b)->liveConnections() == 0; }));

  // Two held requests fill 127.0.0.2's share on the host; 127.0.0.3 is
  // still served through the same front end.
  int h1 = dialFrom("127.0.0.2", front->addr()), h2 = dialFrom("127.0.0.2", front->addr());
  nettest::sendAll(h1, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  nettest::sendAll(h2, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(nettest::waitFor([&] { return held.load() == 2; }));
  EXPECT_TRUE(askFrom("127.0.0.2", front->addr(), get).starts_with("HTTP/1.1 503")) << "over the share";
  auto other = askFrom("127.0.0.3", front->addr(), get);
  EXPECT_NE(other.find("peer=127.0.0.3"), std::string::npos) << other;
  release.open();
  ::close(h1);
  ::close(h2);

  // An upload the host refuses before reading it.
  std::string big(8u << 20, 'x');
  int up = dialFrom("127.0.0.4", front->addr());
  ASSERT_GE(up, 0);
  std::thread sender([&] {
    nettest::sendAll(
        up, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  auto refused = nettest::readUntil(up, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused.substr(0, 200);
  ::shutdown(up, SHUT_RDWR);
  sender.join();
  ::close(up);
}

// A client waiting for 100 Continue hears it only once the backend, which
// judges the request, has said it: a request the backend refuses gets the
// refusal without a 100, one it accepts gets the 100 and then its answer.
TEST(ReverseProxy, ContinueComesOnlyAfterTheBackendAccepts) {
  auto backend = net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) {
    if (r.headers.get("Authorization") != "Bearer good") return net::httpError(w, "unauthorized", 401);
    auto body = r.readBody(1 << 20);
    w.write("body=" + body.value_or("?"));
  });
  ASSERT_TRUE(backend);
  auto front = net::Server::start("127.0.0.1:0", net::reverseProxy((*backend)->addr()));
  ASSERT_TRUE(front);
  struct Case {
    const char* auth;
    const char* wantFirst;
  } cases[] = {{"Bearer bad", "HTTP/1.1 401 "}, {"Bearer good", "HTTP/1.1 100 Continue"}};
  for (auto& c : cases) {
    int fd = nettest::dialTCP((*front)->addr());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, std::string("POST /up HTTP/1.1\r\nHost: h\r\nAuthorization: ") + c.auth +
                             "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto first = nettest::readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(first.starts_with(c.wantFirst)) << c.auth << ": " << first;
    if (std::string_view(c.wantFirst).find("100") != std::string_view::npos) {
      nettest::sendAll(fd, "hello");
      auto rest =
          nettest::readUntil(fd, [](const std::string& s) { return s.find("body=hello") != std::string::npos; });
      EXPECT_NE(rest.find("body=hello"), std::string::npos) << rest;
    }
    ::close(fd);
  }
  (*front)->stop();
  (*backend)->stop();
}

// An upgrade the backend refuses is its one answer on that connection, which
// then closes: what the client writes next never reaches the backend as a
// request of its own (from the proxy's address, beyond the proxy's view).
TEST(ReverseProxy, AnUpgradeIsTunnelledOnlyAfterTheBackendSwitched) {
  std::atomic<int> hits{0};
  auto b = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    ++hits;
    w.write("seen " + r.path);
  });
  ASSERT_TRUE(b.has_value());
  auto f = net::Server::start("127.0.0.1:0", net::reverseProxy((*b)->addr()));
  ASSERT_TRUE(f.has_value());
  int fd = nettest::dialTCP((*f)->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, "GET /health HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  auto first = nettest::readUntil(fd, [](const std::string& s) { return s.find("seen /health") != std::string::npos; });
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
  nettest::sendAll(fd, "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  auto rest = nettest::readUntil(
      fd, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest.find("smuggled"), std::string::npos) << rest;
  EXPECT_EQ(hits.load(), 1);
  ::close(fd);
}

// A connection the host accepted for a forwarded client stays that
// client's and carries that one request: a second one written on it is
// never served, let alone as the front end's own loopback address.
TEST(ForwardedPeer, AForwardedConnectionCarriesOneRequest) {
  net::ServerOptions o;
  o.forwardSecret = "s3cret";
  std::atomic<int> hits{0};
  auto b = net::Server::start(
      "127.0.0.1:0",
      [&](net::ResponseWriter& w, net::Request& r) {
        ++hits;
        w.write("peer=" + r.remoteAddr + " forwarded=" + std::to_string(r.forwarded));
      },
      o);
  ASSERT_TRUE(b.has_value());
  int fd = nettest::dialTCP((*b)->addr());
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd,
                   "GET /a HTTP/1.1\r\nHost: h\r\nX-Agent-Forwarded-Peer: s3cret 198.51.100.7:4000\r\n\r\n"
                   "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  auto all = nettest::readUntil(
      fd, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all;
  EXPECT_NE(all.find("peer=198.51.100.7:4000 forwarded=1"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
  EXPECT_EQ(hits.load(), 1);
  ::close(fd);
}
