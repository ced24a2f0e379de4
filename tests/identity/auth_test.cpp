// Token checks, lockout, the global failure window and the failure delay.
#include <chrono>

#include "access_fixture.hpp"
#include "net/net_test_util.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "util/clock.hpp"

using namespace std::chrono_literals;
using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

class AuthTest : public AccessFixture {
 protected:
  // Runs one request through the token wrapper around a handler that
  // answers 200 "ok".
  int call(const std::string& token, const std::string& remote = "203.0.113.7:4000", const std::string& method = "GET",
           const std::string& target = "/api/sessions") {
    auto h = identity::requireToken([this](net::ResponseWriter& w, net::Request&) {
      ++reached;
      w.write("ok");
    });
    auto r = req(method, target, token, remote);
    net::ResponseRecorder rec;
    h(rec, r);
    lastBody = rec.body();
    return rec.code();
  }
  int reached = 0;
  std::string lastBody;
};

TEST_F(AuthTest, BearerParsingTable) {
  struct Case {
    const char* header;  // nullptr: no Authorization header
    const char* target;
    bool allowQuery;
    const char* want;
  };
  const Case cases[] = {
      {"Bearer abc", "/x", false, "abc"},
      {"Bearer   abc  ", "/x", false, "abc"},
      {"bearer abc", "/x", false, ""},
      {"bearer abc", "/x?token=q", true, "q"},
      {"Bearer    ", "/x?token=q", true, ""},  // an empty bearer wins over the query
      {"Bearer", "/x?token=q", true, "q"},     // no space: not the bearer scheme
      {"Basic Zm9v", "/x?token=q", true, "q"},
      {nullptr, "/x?token=q", false, ""},
      {nullptr, "/x?token=%20q%20", true, " q "},  // query value untrimmed
      {nullptr, "/x?token=a&token=b", true, "a"},
  };
  for (const auto& c : cases) {
    setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", c.allowQuery ? std::optional<std::string>("1") : std::nullopt);
    auto r = net::makeRequest("GET", c.target);
    if (c.header) r.headers.set("Authorization", c.header);
    EXPECT_EQ(identity::httpTokenFromRequest(r), c.want) << (c.header ? c.header : "(none)") << " " << c.target;
  }
}

TEST_F(AuthTest, WrapperAcceptsOwnerAndDeviceTokensOnly) {
  auto [id, token] = addDevice();
  EXPECT_EQ(call(kOwner), 200);
  EXPECT_EQ(call(token), 200);
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(call(""), 401);
  EXPECT_EQ(lastBody, "unauthorized\n");
  EXPECT_EQ(call(std::string(kOwner) + "x"), 401);
  EXPECT_EQ(call(token.substr(1)), 401);
  // Any method: OPTIONS is not let through without a token.
  EXPECT_EQ(call("", "203.0.113.7:4000", "OPTIONS"), 401);
  ASSERT_TRUE(store->Revoke(id).found);
  EXPECT_EQ(call(token), 401);
  EXPECT_EQ(reached, 2);
}

TEST_F(AuthTest, AcceptedDeviceTokenMarksTheDeviceSeen) {
  auto [id, token] = addDevice();
  EXPECT_TRUE(store->Get(id)->LastSeen.empty());
  EXPECT_EQ(call(token), 200);
  EXPECT_FALSE(store->Get(id)->LastSeen.empty());
}

TEST_F(AuthTest, QueryTokenOnlyWhenAllowed) {
  std::string target = std::string("/api/sessions?token=") + kOwner;
  EXPECT_EQ(call("", "203.0.113.7:4000", "GET", target), 401);
  setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", "1");
  EXPECT_EQ(call("", "203.0.113.8:4000", "GET", target), 200);
  // Only exactly "1" allows it.
  setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", "true");
  EXPECT_EQ(call("", "203.0.113.9:4000", "GET", target), 401);
}

TEST_F(AuthTest, OwnerTokenFile) {
  setEnv("QUORVEL_BETA_TOKEN", "   ");
  std::string file = dir.file("owner.txt");
  ASSERT_TRUE(util::writeFileAtomic(file, "file-token\n"));
  setEnv("QUORVEL_BETA_TOKEN_FILE", file);
  EXPECT_EQ(identity::expectedToken(), "file-token");
  EXPECT_EQ(call("file-token"), 200);
  // Read anew on every check.
  ASSERT_TRUE(util::writeFileAtomic(file, "  rotated\r\n"));
  EXPECT_EQ(call("rotated"), 200);
  EXPECT_EQ(call("file-token", "203.0.113.8:1"), 401);
  // An unreadable file gives no owner token; device tokens still work.
  setEnv("QUORVEL_BETA_TOKEN_FILE", dir.file("missing.txt"));
  EXPECT_EQ(identity::expectedToken(), "");
  auto [id, token] = addDevice();
  EXPECT_EQ(call(token, "203.0.113.9:1"), 200);
  // The variable wins over the file.
  setEnv("QUORVEL_BETA_TOKEN", " env-token ");
  EXPECT_EQ(identity::expectedToken(), "env-token");
}

TEST_F(AuthTest, LockoutSequenceWithGrowingLocks) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  const std::string addr = "198.51.100.20:5555";
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(call("wrong", addr), 401) << "failure " << i;
  // The ninth request is refused at once even with a valid token.
  EXPECT_EQ(call(kOwner, addr), 429);
  EXPECT_EQ(lastBody, "too many attempts\n");
  EXPECT_EQ(reached, 0);
  // Another address is not affected.
  EXPECT_EQ(call(kOwner, "198.51.100.21:1"), 200);

  clock.advance(59s);
  EXPECT_EQ(call(kOwner, addr), 429);
  clock.advance(2s);
  // The lock has ended: eight more failures lock it for twice as long.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call("wrong", addr), 401);
  EXPECT_EQ(call(kOwner, addr), 429);
  clock.advance(119s);
  EXPECT_EQ(call(kOwner, addr), 429);
  clock.advance(2s);
  EXPECT_EQ(call(kOwner, addr), 200);  // a success forgets the streak
  for (int i = 0; i < 8; ++i) call("wrong", addr);
  clock.advance(61s);
  EXPECT_EQ(call(kOwner, addr), 200);
}

TEST_F(AuthTest, LockDurationsDoubleUpToTheCap) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  const std::string ip = "198.51.100.30";
  const int want[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (int lock : want) {
    for (int i = 0; i < 8; ++i) identity::authRecord(ip, false);
    ASSERT_TRUE(identity::authLocked(ip));
    clock.advance(std::chrono::seconds(lock - 1));
    EXPECT_TRUE(identity::authLocked(ip)) << lock;
    clock.advance(2s);
    EXPECT_FALSE(identity::authLocked(ip)) << lock;
    clock.advance(61s);  // leave the global window behind
  }
}

TEST_F(AuthTest, SevenFailuresThenSuccessStartOver) {
  const std::string addr = "198.51.100.40:1";
  for (int i = 0; i < 7; ++i) call("wrong", addr);
  EXPECT_EQ(call(kOwner, addr), 200);
  for (int i = 0; i < 7; ++i) call("wrong", addr);
  EXPECT_EQ(call(kOwner, addr), 200);
}

TEST_F(AuthTest, LoopbackIsNeverLockedOut) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("wrong", "127.0.0.1:9000"), 401);
  EXPECT_EQ(call(kOwner, "127.0.0.1:9000"), 200);
  EXPECT_EQ(call(kOwner, "[::1]:9000"), 200);
}

TEST_F(AuthTest, GlobalWindowLocksEveryRemoteClientButNotLoopback) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  // Loopback failures count towards the 60.
  for (int i = 0; i < 10; ++i) call("wrong", "127.0.0.1:1");
  for (int i = 0; i < 50; ++i) call("wrong", util::sprintf("192.0.2.%d:1", i + 1));
  EXPECT_EQ(call(kOwner, "192.0.2.200:1"), 429);
  EXPECT_EQ(call(kOwner, "[2001:db8::1]:1"), 429);
  // Loopback is still checked normally: a good token passes, a bad one fails.
  EXPECT_EQ(call(kOwner, "127.0.0.1:1"), 200);
  EXPECT_EQ(call("wrong", "[::1]:1"), 401);
  clock.advance(61s);
  EXPECT_EQ(call(kOwner, "192.0.2.200:1"), 200);
}

TEST_F(AuthTest, SweepKeepsLocksThatAreStillRunning) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  const std::string ip = "198.51.100.50";
  // Five locks: the fifth lasts 960 s.
  for (int lock : {60, 120, 240, 480}) {
    for (int i = 0; i < 8; ++i) identity::authRecord(ip, false);
    clock.advance(std::chrono::seconds(lock + 61));
  }
  for (int i = 0; i < 8; ++i) identity::authRecord(ip, false);
  ASSERT_TRUE(identity::authLocked(ip));
  clock.advance(601s);  // its last failure is now older than the sweep age
  // More than 256 addresses on record: every further failure sweeps.
  for (int i = 0; i < 300; ++i) identity::authRecord(util::sprintf("10.1.%d.%d", i / 200, i % 200), false);
  clock.advance(61s);  // out of the global window those failures opened
  EXPECT_TRUE(identity::authLocked(ip));
  clock.advance(300s);
  EXPECT_FALSE(identity::authLocked(ip));
}

TEST_F(AuthTest, ClientAddressAndForwardedFor) {
  auto r = net::makeRequest("GET", "/x", "", "127.0.0.1:3000");
  r.headers.add("X-Forwarded-For", "10.0.0.9, 192.168.1.4");
  EXPECT_EQ(identity::clientIP(r), "127.0.0.1");  // setting off
  setEnv("QZ_TRUST_XFF", "1");
  EXPECT_EQ(identity::clientIP(r), "192.168.1.4");
  // A remote peer cannot choose its address (or pose as loopback) by header.
  auto remote = net::makeRequest("GET", "/x", "", "203.0.113.9:3000");
  remote.headers.add("X-Forwarded-For", "127.0.0.1");
  EXPECT_EQ(identity::clientIP(remote), "203.0.113.9");
  auto v6 = net::makeRequest("GET", "/x", "", "[::1]:3000");
  EXPECT_EQ(identity::clientIP(v6), "::1");
  v6.headers.add("X-Forwarded-For", " ");
  EXPECT_EQ(identity::clientIP(v6), "::1");
  auto odd = net::makeRequest("GET", "/x", "", "pipe");
  EXPECT_EQ(identity::clientIP(odd), "pipe");
  // A client our front end forwarded is who the front end says, whatever it
  // wrote itself, loopback included.
  for (std::string peer : {"198.18.0.10:5000", "127.0.0.1:5000"}) {
    auto fwd = net::makeRequest("GET", "/x", "", peer);
    fwd.forwarded = true;
    fwd.headers.add("X-Forwarded-For", "192.0.2.77");
    EXPECT_EQ(identity::clientIP(fwd), peer.substr(0, peer.rfind(':')));
  }
}

TEST_F(AuthTest, ForwardedRemoteClientIsLockedOutThroughTheProxy) {
  setEnv("QZ_TRUST_XFF", "1");
  auto h = identity::requireToken([](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
  auto viaProxy = [&](const std::string& token) {
    auto r = req("GET", "/api/sessions", token, "127.0.0.1:40000");
    r.headers.add("X-Forwarded-For", "203.0.113.99");
    net::ResponseRecorder rec;
    h(rec, r);
    return rec.code();
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(viaProxy("bad"), 401);
  EXPECT_EQ(viaProxy(kOwner), 429);
  EXPECT_EQ(call(kOwner, "127.0.0.1:40001"), 200);  // the proxy's own requests
}

TEST(LoopbackIP, Table) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {{"localhost", true},
                        {"127.0.0.1", true},
                        {"127.200.3.4", true},
                        {" 127.0.0.1 ", true},
                        {"::1", true},
                        {"::ffff:127.0.0.2", true},
                        {"128.0.0.1", false},
                        {"::ffff:10.0.0.1", false},
                        {"0:0:0:0:0:0:0:2", false},
                        {"Localhost", false},
                        {"", false},
                        {"not-an-ip", false}};
  for (const auto& c : cases) EXPECT_EQ(identity::loopbackIP(c.in), c.want) << c.in;
}

TEST(AuthDelay, ParseTable) {
  struct Case {
    const char* in;
    int ms;
  };
  const Case cases[] = {{"0", 0}, {" 100 ", 100}, {"", 250}, {"abc", 250}, {"-5", 250}, {"1.5", 250}, {"2000", 2000}};
  for (const auto& c : cases) EXPECT_EQ(identity::parseAuthDelay(c.in).count(), c.ms) << c.in;
}

TEST_F(AuthTest, RefusalWaitsForTheDelay) {
  setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "300");
  EXPECT_EQ(identity::authDelay(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("wrong"), 401);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // A locked address is refused at once, without the delay (only a lower
  // bound is checked above; here nothing is measured).
  setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "0");
  EXPECT_EQ(identity::authDelay(), 0ms);
}

// The failure delay is held by the connection, not by a worker. With one
// worker in the pool, a bad token's answer held for ten minutes leaves the
// handler returned and the next client served, while that answer is still
// to come; with a short delay the 401 arrives and the same connection
// serves its next request.
TEST_F(AuthTest, TheFailureDelayHoldsNoWorker) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::atomic<int> returned{0};
  auto guarded = identity::withStores(
      stores, identity::requireToken([](net::ResponseWriter& w, net::Request&) { w.write("ok"); }));
  net::ServerOptions opts;
  opts.workers = &net::WorkerPool::create(1);
  auto srv = net::Server::start(
      "127.0.0.1:0",
      [&](net::ResponseWriter& w, net::Request& r) {
        guarded(w, r);
        ++returned;
      },
      opts);
  ASSERT_TRUE(srv) << srv.error();
  auto get = [](const std::string& token) {
    return "GET /api/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  };
  auto endsWith = [](std::string tail) { return [tail](const std::string& got) { return got.ends_with(tail); }; };

  setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "600000");
  Fd held{nettest::dialTCP((*srv)->addr())};
  ASSERT_TRUE(nettest::sendAll(held.fd, get("wrong")));
  ASSERT_TRUE(nettest::waitFor([&] { return returned.load() == 1; }));
  Fd good{nettest::dialTCP((*srv)->addr())};
  ASSERT_TRUE(nettest::sendAll(good.fd, get(kOwner)));
  std::string reply = nettest::readUntil(good.fd, endsWith("ok"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
  pollfd p{held.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the held answer went out before its delay";

  setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "50");
  Fd again{nettest::dialTCP((*srv)->addr())};
  ASSERT_TRUE(nettest::sendAll(again.fd, get("wrong")));
  reply = nettest::readUntil(again.fd, endsWith("unauthorized\n"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nunauthorized\n")) << reply;
  ASSERT_TRUE(nettest::sendAll(again.fd, get(kOwner)));
  reply = nettest::readUntil(again.fd, endsWith("ok"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  (*srv)->stop();
  bool closed = false;
  nettest::readUntil(
      held.fd, [](const std::string&) { return false; }, 10s, &closed);
  EXPECT_TRUE(closed) << "a stop ends a held answer";
}

TEST_F(AuthTest, WebSocketTokenFromSubprotocol) {
  auto r = net::makeRequest("GET", "/api/attach?token=q");
  r.headers.add("Sec-WebSocket-Protocol", "other, quorvel-ticket.T");
  r.headers.add("Sec-WebSocket-Protocol", " quorvel-token.abc ,quorvel-token.second");
  auto t = identity::wsTokenFromRequest(r);
  EXPECT_EQ(t.token, "abc");
  EXPECT_EQ(t.subprotocol, "quorvel-token.abc");

  auto empty = net::makeRequest("GET", "/api/attach?token=q");
  empty.headers.add("Sec-WebSocket-Protocol", "quorvel-token.");
  setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", "1");
  t = identity::wsTokenFromRequest(empty);
  EXPECT_EQ(t.token, "");
  EXPECT_EQ(t.subprotocol, "quorvel-token.");
  EXPECT_FALSE(identity::tokenOK(*store, t.token));

  auto query = net::makeRequest("GET", "/api/attach?token=q");
  t = identity::wsTokenFromRequest(query);
  EXPECT_EQ(t.token, "q");
  EXPECT_EQ(t.subprotocol, "");
  setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", std::nullopt);
  EXPECT_EQ(identity::wsTokenFromRequest(query).token, "");
}

TEST_F(AuthTest, AdminRule) {
  auto [uid, untrusted] = addDevice("u");
  auto [tid, trusted] = addDevice("t", true);
  auto check = [this](const std::string& tok) { return identity::callerMayAdminDevices(req("POST", "/x", tok)); };
  EXPECT_TRUE(check(kOwner));
  EXPECT_TRUE(check(trusted));
  EXPECT_FALSE(check(untrusted));
  EXPECT_FALSE(check(""));
  ASSERT_TRUE(store->Revoke(tid).found);
  EXPECT_FALSE(check(trusted));
}

}  // namespace
