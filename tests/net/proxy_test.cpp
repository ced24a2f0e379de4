#include <gtest/gtest.h>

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
        w.write("xff=" + r.headers.get("X-Forwarded-For") + " m=" + r.method + " t=" + r.target +
                " auth=" + r.headers.get("Authorization") + " hop=" + r.headers.get("Keep-Alive") +
                " body=" + body.value_or("?"));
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
  std::string deadAddr;
  {
    auto s = net::Server::start("127.0.0.1:0", [](net::ResponseWriter&, net::Request&) {});
    ASSERT_TRUE(s.has_value());
    deadAddr = (*s)->addr();
  }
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
