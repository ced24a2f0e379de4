// Clients of the LAN reach the durable host through the front end (`serve`,
// plain and its LAN TLS listener), through `agent proxy`, and through
// `agent proxy` in front of `serve`: each is seen as itself, whatever it
// writes. A refused upgrade opens no tunnel, so nothing a client writes
// reaches the host from the front end's own loopback address; wrong tokens
// lock out only their sender, never a victim it names, never everyone; an
// audited action is recorded under the client's real address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <filesystem>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/json.hpp"
#include "util/lan_netns.hpp"
#include "util/tcp_dial.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

// One client connection from a chosen address, plain or TLS (the LAN
// listener's certificate is not checked: the test trusts its own server).
class ClientConn {
 public:
  ClientConn(const std::string& from, const std::string& to, int port, bool tls) {
    fd_ = dialFrom(from, to, port);
    if (fd_ < 0) return;
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ssl_ ? SSL_write(ssl_, s.data() + off, int(s.size() - off))
                       : ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Bytes read into `buf`; 0 once the server closed (or reset) the
  // connection; -1 when nothing came for a second.
  ssize_t recv(char* buf, size_t n) {
    if (!ssl_) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
      return got < 0 ? 0 : got;
    }
    int got = SSL_read(ssl_, buf, int(n));
    if (got > 0) return got;
    bool timedOut = SSL_get_error(ssl_, got) == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
    ERR_clear_error();
    return timedOut ? -1 : 0;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Everything the server sends on one connection from `from` until it closes
// (or 10 s pass), after `request`; `after` is written once the first answer
// has arrived, as a client of a tunnel would.
std::string exchange(const std::string& from, const std::string& to, int port, bool tls, const std::string& request,
                     const std::string& after = "", bool* closed = nullptr) {
  if (closed) *closed = false;
  ClientConn c(from, to, port, tls);
  if (!c.ok()) return "";
  c.send(request);
  std::string got;
  bool sentAfter = after.empty();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    char buf[16384];
    ssize_t n = c.recv(buf, sizeof buf);
    if (n == 0) {
      if (closed) *closed = true;
      break;
    }
    if (n < 0) continue;
    got.append(buf, size_t(n));
    if (!sentAfter && got.find("\r\n\r\n") != std::string::npos) {
      sentAfter = true;
      c.send(after);
    }
  }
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

struct ForwardedPeerPorts {
  // The port of a bound address ("0.0.0.0:41234", "[::]:41234"); 0 for none.
  static int portOf(const std::string& addr) {
    auto colon = addr.rfind(':');
    return colon == std::string::npos ? 0 : util::parseInt(addr.substr(colon + 1)).value_or(0);
  }
};

class ForwardedPeerE2E : public FrontEndTest {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a connection the server closed
    FrontEndTest::SetUp();
    fe_ = std::make_unique<Child>(
        std::vector<std::string>{"serve", "--addr", ":0"},
        env({"QUORVEL_BETA_AUTH_DELAY_MS=1", "QUORVEL_BETA_LAN_OFF=0", "QUORVEL_BETA_LAN_PORT=0"}),
        dir_.path() + "/fe.out");
    frontPort_ = portOf(bannerAddr(dir_.path() + "/fe.out", 60s));
    ASSERT_TRUE(waitFor([&] { return up(frontPort_); }, 60s)) << util::readFile(dir_.path() + "/fe.out").value_or("");
    lanPort_ = lanBannerPort(dir_.path() + "/fe.out");
    ASSERT_GT(lanPort_, 0) << util::readFile(dir_.path() + "/fe.out").value_or("");
    proxy_ = std::make_unique<Child>(std::vector<std::string>{"proxy", "--addr", ":0", "--backend", host_},
                                     env({"QUORVEL_BETA_AUTH_DELAY_MS=1"}), dir_.path() + "/proxy.out");
    proxyPort_ = portOf(bannerAddr(dir_.path() + "/proxy.out"));
    ASSERT_TRUE(waitFor([&] { return up(proxyPort_); })) << util::readFile(dir_.path() + "/proxy.out").value_or("");
    // `agent proxy` in front of the front end: two hops before the host.
    chain_ = std::make_unique<Child>(
        std::vector<std::string>{"proxy", "--addr", ":0", "--backend", "127.0.0.1:" + std::to_string(frontPort_)},
        env({"QUORVEL_BETA_AUTH_DELAY_MS=1"}), dir_.path() + "/chain.out");
    chainPort_ = portOf(bannerAddr(dir_.path() + "/chain.out"));
    ASSERT_TRUE(waitFor([&] { return up(chainPort_); })) << util::readFile(dir_.path() + "/chain.out").value_or("");
  }
  static int portOf(const std::string& addr) { return ForwardedPeerPorts::portOf(addr); }
  static bool up(int port) {
    auto r = net::httpGet("http://127.0.0.1:" + std::to_string(port) + "/health", 1s);
    return r && r->status == 200;
  }
  int frontPort_ = 0, lanPort_ = 0, proxyPort_ = 0, chainPort_ = 0;
  std::unique_ptr<Child> fe_, proxy_, chain_;
};

TEST_F(ForwardedPeerE2E, LanClientsAreSeenAsThemselvesThroughEveryDoor) {
  struct Door {
    const char* what;
    int port;
    bool tls;
    int first;  // the first of this door's four LAN client addresses
  } doors[] = {{"serve", frontPort_, false, 0},
               {"serve's LAN TLS listener", lanPort_, true, 4},
               {"agent proxy", proxyPort_, false, 8},
               {"agent proxy before serve", chainPort_, false, 12}};
  for (auto& d : doors) {
    SCOPED_TRACE(d.what);
    // The answer to one request from the LAN address `from` through the door.
    auto ask = [&](const std::string& from, const std::string& req) {
      return statusOf(exchange(from, kLanServer, d.port, d.tls, req));
    };
    const std::string attacker = lanClient(d.first), victim = lanClient(d.first + 1),
                      bystander = lanClient(d.first + 2), auditor = lanClient(d.first + 3);

    // A refused upgrade: the host's own answer, then the connection ends;
    // 62 wrong tokens naming the victim, written after it, go nowhere.
    std::string smuggled;
    for (int i = 0; i < 62; ++i)
      smuggled += request("GET", "/api/sessions", "wrong", "X-Forwarded-For: " + victim + "\r\n", false);
    smuggled += request("DELETE", "/api/sessions?id=s-smuggled", "owner-secret", "X-Forwarded-For: 192.0.2.66\r\n");
    bool closed = false;
    std::string got = exchange(attacker, kLanServer, d.port, d.tls,
                               request("GET", "/health", "", "Connection: Upgrade\r\nUpgrade: websocket\r\n", false),
                               smuggled, &closed);
    EXPECT_EQ(statusOf(got), 200) << got.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got.substr(0, 400);

    // Wrong tokens sent plainly, naming the victim in every header a proxy
    // might believe: only the sender is locked out.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(ask(attacker,
                    request("GET", "/api/sessions", "wrong",
                            "X-Forwarded-For: " + victim + "\r\nForwarded: for=" + victim + "\r\nX-Real-IP: " + victim +
                                "\r\nX-Agent-Forwarded-Peer: guess " + victim + ":1\r\n")),
                401);
    EXPECT_EQ(ask(attacker, request("GET", "/api/sessions", "owner-secret")), 429);
    EXPECT_EQ(ask(victim, request("GET", "/api/sessions", "owner-secret")), 200);
    EXPECT_EQ(ask(bystander, request("GET", "/api/sessions", "owner-secret")), 200);
    EXPECT_EQ(
        statusOf(exchange("127.0.0.1", "127.0.0.1", d.port, d.tls, request("GET", "/api/sessions", "owner-secret"))),
        200);

    // An audited deletion is recorded under the client's own address.
    std::string id = "s-audit-" + std::to_string(d.port);
    EXPECT_EQ(
        ask(auditor, request("DELETE", "/api/sessions?id=" + id, "owner-secret", "X-Forwarded-For: 192.0.2.66\r\n")),
        204);
    auto audit = ownerCall("127.0.0.1:" + std::to_string(frontPort_), "GET", "/api/audit");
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

// A front end that cannot read the host's secret (its file was removed)
// never has a LAN client taken for a local one: the host refuses the
// request it cannot check and writes the file again, and from the next
// request on the client is itself (its wrong tokens lock it out).
TEST_F(ForwardedPeerE2E, AFrontEndWithoutTheSecretNeverMakesALanClientLocal) {
  std::string file;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path() + "/state"))
    if (e.path().filename() == "forward_secret") file = e.path();
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(::unlink(file.c_str()), 0);
  const std::string attacker = lanClient(0);
  int refused = 0, wrong = 0;
  for (int i = 0; i < 12 && wrong < 8; ++i) {
    int status = statusOf(exchange(attacker, kLanServer, frontPort_, false, request("GET", "/api/sessions", "wrong")));
    if (status == 503) ++refused;
    else if (status == 401) ++wrong;
    else ADD_FAILURE() << status;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(wrong, 8);
  EXPECT_EQ(
      statusOf(exchange(attacker, kLanServer, frontPort_, false, request("GET", "/api/sessions", "owner-secret"))),
      429);
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// The host's secret file, found in the test's state folder ("" when none).
std::string secretFileIn(const std::string& dir) {
  for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/state"))
    if (e.path().filename() == "forward_secret") return e.path();
  return "";
}

// A second host started on the same state folder cannot bind; it leaves the
// running host's secret alone, so every client is still served.
TEST_F(ForwardedPeerE2E, ASecondHostOnTheSameStateFolderLocksNobodyOut) {
  std::string file = secretFileIn(dir_.path());
  ASSERT_FALSE(file.empty());
  std::string before = util::readFile(file).value_or("");
  Child second({"sessiond", "--addr", host_}, env(), dir_.path() + "/second.out");
  auto status = second.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the second host kept running";
  EXPECT_NE(*status, 0) << util::readFile(dir_.path() + "/second.out").value_or("");
  EXPECT_EQ(util::readFile(file).value_or(""), before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusOf(exchange(lanClient(i), kLanServer, frontPort_, false,
                                request("GET", "/api/sessions", "owner-secret"))),
              200);
    EXPECT_EQ(statusOf(exchange("127.0.0.1", "127.0.0.1", frontPort_, false,
                                request("GET", "/api/sessions", "owner-secret"))),
              200);
  }
}

// A front end restarted while its host is paused (too slow for the first
// health probe) waits for that host instead of starting a second one, and
// serves loopback and LAN clients once it answers.
TEST_F(ForwardedPeerE2E, AFrontEndRestartedWhileItsHostIsPausedKeepsItsClients) {
  auto hosts = findProcesses({"sessiond", "--addr", host_});
  ASSERT_EQ(hosts.size(), 1u);
  std::string file = secretFileIn(dir_.path());
  ASSERT_FALSE(file.empty());
  std::string before = util::readFile(file).value_or("");
  fe_->kill(SIGKILL);
  ASSERT_EQ(::kill(hosts[0], SIGSTOP), 0);
  std::string out = dir_.path() + "/fe2.out";
  Child fe2({"serve", "--addr", ":0"}, env({"QUORVEL_BETA_AUTH_DELAY_MS=1"}), out);
  // The front end has made up its mind once it says it started a host or
  // waits for the one there; the pause lasts at least until then.
  auto decided = [&] {
    std::string o = util::readFile(out).value_or("");
    return o.find("sessiond auto-started") != std::string::npos || o.find("waiting for it") != std::string::npos;
  };
  bool madeUpItsMind = waitFor(decided, 60s);
  std::this_thread::sleep_for(1500ms);
  ::kill(hosts[0], SIGCONT);
  ASSERT_TRUE(madeUpItsMind) << util::readFile(out).value_or("");
  int port = portOf(bannerAddr(out, 60s));
  ASSERT_GT(port, 0) << util::readFile(out).value_or("");
  EXPECT_EQ(util::readFile(out).value_or("").find("sessiond auto-started"), std::string::npos);
  EXPECT_EQ(util::readFile(file).value_or(""), before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        statusOf(exchange(lanClient(i), kLanServer, port, false, request("GET", "/api/sessions", "owner-secret"))),
        200);
    EXPECT_EQ(
        statusOf(exchange("127.0.0.1", "127.0.0.1", port, false, request("GET", "/api/sessions", "owner-secret"))),
        200);
  }
}

// 600 local connections to the durable host that never send a head (another
// user of the machine, a stuck tool) lock out neither the front end's
// clients nor a local client's /health.
TEST_F(ForwardedPeerE2E, AStalledLocalFloodOfTheHostLeavesItsClientsServed) {
  std::string hostIP = host_.substr(0, host_.rfind(':'));
  int hostPort = portOf(host_);
  std::vector<int> stalled;
  for (int i = 0; i < 600; ++i)
    if (int fd = dialFrom("127.0.0.1", hostIP, hostPort); fd >= 0) stalled.push_back(fd);
  EXPECT_EQ(stalled.size(), 600u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusOf(exchange(lanClient(i), kLanServer, frontPort_, false,
                                request("GET", "/api/sessions", "owner-secret"))),
              200);
    EXPECT_EQ(statusOf(exchange("127.0.0.1", "127.0.0.1", frontPort_, false,
                                request("GET", "/api/sessions", "owner-secret"))),
              200);
  }
  EXPECT_EQ(statusOf(exchange("127.0.0.1", hostIP, hostPort, false, request("GET", "/health", ""))), 200);
  for (int fd : stalled) ::close(fd);
}

// `agent proxy` in front of an in-process `serve` (no durable host): `serve`
// is the host then, and takes the client the proxy proves, as the durable
// host does.
class InProcessBehindProxyE2E : public FrontEndTest {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    FrontEndTest::SetUp();
    serve_ = std::make_unique<Child>(std::vector<std::string>{"serve", "--addr", ":0"},
                                     env({"QUORVEL_BETA_AUTH_DELAY_MS=1", "QUORVEL_BETA_SESSIOND=off"}),
                                     dir_.path() + "/serve.out");
    servePort_ = ForwardedPeerPorts::portOf(bannerAddr(dir_.path() + "/serve.out", 60s));
    ASSERT_GT(servePort_, 0) << util::readFile(dir_.path() + "/serve.out").value_or("");
    proxy_ = std::make_unique<Child>(
        std::vector<std::string>{"proxy", "--addr", ":0", "--backend", "127.0.0.1:" + std::to_string(servePort_)},
        env({"QUORVEL_BETA_AUTH_DELAY_MS=1"}), dir_.path() + "/proxy.out");
    proxyPort_ = ForwardedPeerPorts::portOf(bannerAddr(dir_.path() + "/proxy.out"));
    ASSERT_GT(proxyPort_, 0) << util::readFile(dir_.path() + "/proxy.out").value_or("");
  }
  int servePort_ = 0, proxyPort_ = 0;
  std::unique_ptr<Child> serve_, proxy_;
};

TEST_F(InProcessBehindProxyE2E, ServeSeesTheProxiedClientAndRefusesAnUnprovenOne) {
  auto ask = [&](const std::string& from, const std::string& req) {
    return statusOf(exchange(from, kLanServer, proxyPort_, false, req));
  };
  const std::string attacker = lanClient(0), victim = lanClient(1), auditor = lanClient(2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ask(attacker, request("GET", "/api/sessions", "wrong")), 401);
  EXPECT_EQ(ask(attacker, request("GET", "/api/sessions", "owner-secret")), 429);
  EXPECT_EQ(ask(victim, request("GET", "/api/sessions", "owner-secret")), 200);
  EXPECT_EQ(
      statusOf(exchange("127.0.0.1", "127.0.0.1", servePort_, false, request("GET", "/api/sessions", "owner-secret"))),
      200);
  // Named without the secret, a client is refused rather than served as a
  // local one.
  EXPECT_EQ(statusOf(exchange(
                "127.0.0.1", "127.0.0.1", servePort_, false,
                request("GET", "/api/sessions", "owner-secret", "X-Agent-Forwarded-Peer: guess " + victim + ":1\r\n"))),
            503);
  // An audited action is recorded under the client's own address.
  EXPECT_EQ(ask(auditor, request("DELETE", "/api/sessions?id=s-audit", "owner-secret")), 204);
  auto audit = ownerCall("127.0.0.1:" + std::to_string(servePort_), "GET", "/api/audit");
  ASSERT_TRUE(audit && audit->status == 200);
  int seen = 0;
  auto entries = nlohmann::json::parse(audit->body)["audit"];
  for (auto& e : entries)
    if (e.value("action", "") == "session.delete" && e.value("detail", "") == "s-audit") {
      ++seen;
      EXPECT_EQ(e.value("ip", ""), auditor);
    }
  EXPECT_EQ(seen, 1) << audit->body;
}

}  // namespace
