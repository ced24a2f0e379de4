// Clients of the LAN reach the durable host through the front end (`serve`)
// and through `agent proxy`: each is seen as itself, whatever it writes. A
// refused upgrade opens no tunnel, so nothing a client writes reaches the
// host from the front end's own loopback address; wrong tokens lock out
// only their sender, never a victim it names, never everyone; an audited
// action is recorded under the client's real address.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/json.hpp"
#include "util/lan_netns.hpp"
#include "util/tcp_dial.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

// Everything the server sends on one connection from `from` until it closes
// (or 10 s pass), after `request`; `after` is written once the first answer
// has arrived, as a client of a tunnel would.
std::string exchange(const std::string& from, const std::string& to, int port, const std::string& request,
                     const std::string& after = "", bool* closed = nullptr) {
  if (closed) *closed = false;
  int fd = dialFrom(from, to, port);
  if (fd < 0) return "";
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send = [&](const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  };
  send(request);
  std::string got;
  bool sentAfter = after.empty();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      if (closed) *closed = true;
      break;
    }
    if (n < 0) {
      if (errno == ECONNRESET && closed) *closed = true;  // the server closed before it read all we wrote
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      continue;
    }
    got.append(buf, size_t(n));
    if (!sentAfter && got.find("\r\n\r\n") != std::string::npos) {
      sentAfter = true;
      send(after);
    }
  }
  ::close(fd);
  return got;
}

int statusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return util::parseInt(response.substr(9, 3)).value_or(0);
}

std::string request(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& extra = "", bool close = true) {
  return method + " " + target + " HTTP/1.1\r\nHost: lan\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + extra +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

class ForwardedPeerE2E : public FrontEndTest {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    FrontEndTest::SetUp();
    frontPort_ = freePort();
    fe_ = std::make_unique<Child>(std::vector<std::string>{"serve", "--addr", ":" + std::to_string(frontPort_)},
                                  env({"QUORVEL_BETA_AUTH_DELAY_MS=1"}), dir_.path() + "/fe.out");
    ASSERT_TRUE(waitFor([&] { return up(frontPort_); }, 60s)) << util::readFile(dir_.path() + "/fe.out").value_or("");
    proxyPort_ = freePort();
    proxy_ = std::make_unique<Child>(
        std::vector<std::string>{"proxy", "--addr", ":" + std::to_string(proxyPort_), "--backend", host_},
        env({"QUORVEL_BETA_AUTH_DELAY_MS=1"}), dir_.path() + "/proxy.out");
    ASSERT_TRUE(waitFor([&] { return up(proxyPort_); })) << util::readFile(dir_.path() + "/proxy.out").value_or("");
  }
  static bool up(int port) {
    auto r = net::httpGet("http://127.0.0.1:" + std::to_string(port) + "/health", 1s);
    return r && r->status == 200;
  }
  // The answer to one request from the LAN address `from` through `port`.
  static int ask(const std::string& from, int port, const std::string& req) {
    return statusOf(exchange(from, kLanServer, port, req));
  }

  int frontPort_ = 0, proxyPort_ = 0;
  std::unique_ptr<Child> fe_, proxy_;
};

TEST_F(ForwardedPeerE2E, LanClientsAreSeenAsThemselvesThroughEveryDoor) {
  struct Door {
    const char* what;
    int port;
    int first;  // the first of this door's four LAN client addresses
  } doors[] = {{"serve", frontPort_, 0}, {"agent proxy", proxyPort_, 4}};
  for (auto& d : doors) {
    SCOPED_TRACE(d.what);
    const std::string attacker = lanClient(d.first), victim = lanClient(d.first + 1),
                      bystander = lanClient(d.first + 2), auditor = lanClient(d.first + 3);

    // A refused upgrade: the host's own answer, then the connection ends;
    // 62 wrong tokens naming the victim, written after it, go nowhere.
    std::string smuggled;
    for (int i = 0; i < 62; ++i)
      smuggled += request("GET", "/api/sessions", "wrong", "X-Forwarded-For: " + victim + "\r\n", false);
    smuggled += request("DELETE", "/api/sessions?id=s-smuggled", "owner-secret", "X-Forwarded-For: 192.0.2.66\r\n");
    bool closed = false;
    std::string got = exchange(attacker, kLanServer, d.port,
                               request("GET", "/health", "", "Connection: Upgrade\r\nUpgrade: websocket\r\n", false),
                               smuggled, &closed);
    EXPECT_EQ(statusOf(got), 200) << got.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got.substr(0, 400);

    // Wrong tokens sent plainly, naming the victim in every header a proxy
    // might believe: only the sender is locked out.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(ask(attacker, d.port,
                    request("GET", "/api/sessions", "wrong",
                            "X-Forwarded-For: " + victim + "\r\nForwarded: for=" + victim + "\r\nX-Real-IP: " + victim +
                                "\r\nX-Agent-Forwarded-Peer: guess " + victim + ":1\r\n")),
                401);
    EXPECT_EQ(ask(attacker, d.port, request("GET", "/api/sessions", "owner-secret")), 429);
    EXPECT_EQ(ask(victim, d.port, request("GET", "/api/sessions", "owner-secret")), 200);
    EXPECT_EQ(ask(bystander, d.port, request("GET", "/api/sessions", "owner-secret")), 200);
    EXPECT_EQ(statusOf(exchange("127.0.0.1", "127.0.0.1", d.port, request("GET", "/api/sessions", "owner-secret"))),
              200);

    // An audited deletion is recorded under the client's own address.
    std::string id = std::string("s-audit-") + (d.port == frontPort_ ? "serve" : "proxy");
    EXPECT_EQ(ask(auditor, d.port,
                  request("DELETE", "/api/sessions?id=" + id, "owner-secret", "X-Forwarded-For: 192.0.2.66\r\n")),
              204);
    auto audit = ownerCall("127.0.0.1:" + std::to_string(d.port), "GET", "/api/audit");
    ASSERT_TRUE(audit && audit->status == 200);
    auto entries = nlohmann::json::parse(audit->body)["audit"];
    int seen = 0;
    for (auto& e : entries) {
      if (e.value("action", "") != "session.delete") continue;
      EXPECT_NE(e.value("detail", ""), "s-smuggled") << "a smuggled request reached the host";
      if (e.value("detail", "") == id) {
        ++seen;
        EXPECT_EQ(e.value("ip", ""), auditor);
      }
    }
    EXPECT_EQ(seen, 1) << audit->body;
  }
}

}  // namespace
