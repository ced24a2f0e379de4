// The LAN listener: TLS in front of the plain server, the real client address
// handed to handlers, deadlines for silent clients, and the printed lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "mesh/lan_cert.hpp"
#include "mesh/lan_serve.hpp"
#include "net/http_client.hpp"
#include "net/loop_websocket.hpp"
#include "net/reverse_proxy.hpp"
#include "net/tls_server.hpp"
#include "platform/net_interfaces.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/tcp_dial.hpp"
#include "util/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// One HTTPS exchange over a raw OpenSSL client (no verification: the test
// compares the pin itself). Returns what the server sent; `pin` gets the
// SHA-256 of the certificate it presented.
std::string tlsExchange(int fd, const std::string& request, std::string* pin = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    if (pin) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      unsigned char md[32];
      unsigned int n = 0;
      X509_digest(peer, EVP_sha256(), md, &n);
      X509_free(peer);
      static const char* hex = "0123456789abcdef";
      for (unsigned i = 0; i < n; i++) *pin += std::string{hex[md[i] >> 4], hex[md[i] & 15]};
    }
    SSL_write(ssl, request.data(), (int)request.size());
    char buf[4096];
    for (int r; (r = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, (size_t)r);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

struct LanServeTest : ::testing::Test {
  TempDir t;
  env::ScopedOverride lanDir{"QUORVEL_BETA_LAN_DIR", t.path};
  env::ScopedOverride lanPort{"QUORVEL_BETA_LAN_PORT", " 0 "};  // the listener picks a free port
  platform::FixedNetInterfaces none{{}};
  platform::ScopedNetInterfaces useNone{none};
  std::mutex mu;
  std::vector<std::string> lines, peers;

  net::Handler echo() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      {
        std::lock_guard lk(mu);
        peers.push_back(r.remoteAddr + (r.tls ? " tls" : " plain"));
      }
      w.write("hello from " + r.path);
    };
  }
  mesh::LineOut collect() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
};

TEST_F(LanServeTest, ServesWithoutALanAddressAndPrintsThePin) {
  auto srv = mesh::startLANServe(echo(), "127.0.0.1", collect());
  ASSERT_TRUE(srv);
  int port = std::stoi(srv->addr().substr(srv->addr().rfind(':') + 1));
  ASSERT_GT(port, 0);
  // Discovery names the port really bound, not the 0 that was asked for.
  EXPECT_EQ(mesh::lanServedPort(), std::to_string(port));
  auto cert = mesh::loadOrCreateLANCert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(mesh::lanCertIPList(cert->certPEM), "127.0.0.1");
  std::string p = std::to_string(port);
  ASSERT_EQ(lines.size(), 2u);
  // The Linux firewall and the port by name; no Windows tool.
  EXPECT_EQ(lines[0],
            "LAN-FW: the agent does not change the Linux firewall; if one filters inbound traffic (nftables, ufw, "
            "firewalld), allow TCP port " +
                p + " yourself, e.g. sudo ufw allow " + p + "/tcp");
  EXPECT_EQ(lines[0].find("netsh"), std::string::npos);
  EXPECT_EQ(lines[1],
            "LAN-OFFLINE-TLS serving on https://<lan-ip>:" + p + "  (cert PIN sha256=" + cert->fingerprint + ")");

  // Verified HTTPS with the certificate as the only trust anchor.
  ASSERT_TRUE(util::writeFileAtomic(t / "ca.pem", cert->certPEM));
  net::ClientRequest req;
  req.url = "https://127.0.0.1:" + p + "/ping";
  req.caFile = t / "ca.pem";
  req.timeout = 10s;
  auto res = net::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello from /ping");

  // The handler sees the client's own address, not the relay's.
  std::string pin;
  std::string got = tlsExchange(dialFrom("127.0.0.9", "127.0.0.1", port),
                                "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &pin);
  EXPECT_NE(got.find("hello from /who"), std::string::npos) << got;
  EXPECT_EQ(pin, cert->fingerprint);
  std::lock_guard lk(mu);
  ASSERT_FALSE(peers.empty());
  EXPECT_TRUE(peers.back().starts_with("127.0.0.9:")) << peers.back();
  EXPECT_TRUE(peers.back().ends_with(" tls")) << peers.back();
}

TEST_F(LanServeTest, FailuresOnlyDisableTheLanPath) {
  auto first = mesh::startLANServe(echo(), "127.0.0.1", collect());
  ASSERT_TRUE(first);
  lines.clear();
  env::ScopedOverride samePort("QUORVEL_BETA_LAN_PORT", first->addr().substr(first->addr().rfind(':') + 1));
  EXPECT_FALSE(mesh::startLANServe(echo(), "127.0.0.1", collect()));  // port taken
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("LAN-SERVE: listen failed (offline LAN disabled): ")) << lines.back();

  lines.clear();
  env::ScopedOverride noDir("QUORVEL_BETA_LAN_DIR", t / "nope");
  env::ScopedOverride badPort("QUORVEL_BETA_LAN_PORT", "http");
  EXPECT_FALSE(mesh::startLANServe(echo(), "127.0.0.1", collect()));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("LAN-SERVE: listen failed")) << lines.back();
}

TEST_F(LanServeTest, SilentClientsAreDisconnected) {
  auto cert = *mesh::loadOrCreateLANCert();
  net::TlsServerOptions opts;
  opts.handshakeTimeout = 300ms;
  opts.http.headerTimeout = 300ms;
  auto srv = net::startTLS("127.0.0.1:0", cert.certPEM, cert.keyPEM, echo(), opts);
  ASSERT_TRUE(srv) << srv.error();
  int p = std::stoi((*srv)->addr().substr((*srv)->addr().rfind(':') + 1));

  // No handshake at all: closed after the handshake deadline.
  int raw = dialFrom("127.0.0.1", "127.0.0.1", p);
  auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(raw, &c, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ::close(raw);

  // A handshake but no request: the plain server's header deadline ends it.
  start = std::chrono::steady_clock::now();
  std::string got = tlsExchange(dialFrom("127.0.0.1", "127.0.0.1", p), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(got.find("hello"), std::string::npos);

  // The server still serves, and stops with nothing left behind.
  EXPECT_NE(
      tlsExchange(dialFrom("127.0.0.1", "127.0.0.1", p), "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
          .find("hello from /a"),
      std::string::npos);
  (*srv)->stop();
  EXPECT_EQ((*srv)->liveConnections(), 0u);
  EXPECT_EQ(dialFrom("127.0.0.1", "127.0.0.1", p), -1);
}

TEST_F(LanServeTest, OnlyTls12AndLaterAreAccepted) {
  auto cert = *mesh::loadOrCreateLANCert();
  auto srv = net::startTLS("127.0.0.1:0", cert.certPEM, cert.keyPEM, echo());
  ASSERT_TRUE(srv);
  int p = std::stoi((*srv)->addr().substr((*srv)->addr().rfind(':') + 1));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL* ssl = SSL_new(ctx);
  int fd = dialFrom("127.0.0.1", "127.0.0.1", p);
  SSL_set_fd(ssl, fd);
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

// WebSockets run over the TLS stream itself: served directly, and passed
// through to a plain backend by the reverse proxy.
TEST_F(LanServeTest, WebSocketsOverTls) {
  auto cert = *mesh::loadOrCreateLANCert();
  ASSERT_TRUE(util::writeFileAtomic(t / "ca.pem", cert.certPEM));
  net::Handler echoWs = [](net::ResponseWriter& w, net::Request& r) {
    auto conn = net::wsAcceptOnLoop(net::LoopPool::shared().next(), w, r, {});
    if (!conn) return;
    std::weak_ptr<net::LoopWs> weak = conn;
    conn->start({[weak, tls = r.tls](net::WsMessage& m) {
                   if (auto c = weak.lock()) c->sendText(m.data + (tls ? " tls" : " plain"));
                 },
                 [conn] {}});
  };
  auto backend = net::Server::start("127.0.0.1:0", echoWs);
  ASSERT_TRUE(backend);
  struct Case {
    const char* name;
    net::Handler handler;
    const char* want;
  } cases[] = {{"direct", echoWs, "hi tls"}, {"proxied", net::reverseProxy((*backend)->addr()), "hi plain"}};
  for (auto& c : cases) {
    auto srv = net::startTLS("127.0.0.1:0", cert.certPEM, cert.keyPEM, c.handler);
    ASSERT_TRUE(srv) << c.name;
    net::WsDialOptions o;
    o.caFile = t / "ca.pem";
    auto ws = net::wsDial("wss://" + (*srv)->addr() + "/ws", o);
    ASSERT_TRUE(ws) << c.name << ": " << ws.error();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*ws)->sendText("hi")) << c.name;
      auto m = (*ws)->read(10s);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->data, c.want) << c.name;
    }
    (*ws)->close(net::kWsNormalClosure);
    (*srv)->stop();
  }
  (*backend)->stop();
}

// Through the TLS listener too, an upgrade the backend refuses is the one
// answer of its connection: a request written behind it never reaches the
// backend through a tunnel.
TEST_F(LanServeTest, RefusedUpgradeOverTlsOpensNoTunnel) {
  auto cert = *mesh::loadOrCreateLANCert();
  std::atomic<int> hits{0};
  auto backend = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    ++hits;
    w.write("seen " + r.path);
  });
  ASSERT_TRUE(backend);
  auto srv = net::startTLS("127.0.0.1:0", cert.certPEM, cert.keyPEM, net::reverseProxy((*backend)->addr()));
  ASSERT_TRUE(srv);
  std::string addr = (*srv)->addr();
  int fd = dialFrom("127.0.0.1", "127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  std::string got = tlsExchange(fd,
                                "GET /health HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                                "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("seen /health"), std::string::npos) << got;
  EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
  EXPECT_EQ(hits.load(), 1);
  (*srv)->stop();
  (*backend)->stop();
}

// A wss:// dial trusts a certificate only for the addresses it was made
// for: the same trusted kind of certificate is accepted at 127.0.0.2 when it
// names that address and refused when it does not, and one that no trusted
// authority signed is refused.
TEST_F(LanServeTest, WssDialVerifiesThePeer) {
  net::Handler echoWs = [](net::ResponseWriter& w, net::Request& r) {
    auto conn = net::wsAcceptOnLoop(net::LoopPool::shared().next(), w, r, {});
    if (!conn) return;
    std::weak_ptr<net::LoopWs> weak = conn;
    conn->start({[weak](net::WsMessage& m) {
                   if (auto c = weak.lock()) c->sendText(m.data);
                 },
                 [conn] {}});
  };
  struct Case {
    const char* lanIP;  // the extra address the certificate names
    bool trust;         // its certificate is in the dial's CA file
    bool ok;
  } cases[] = {{"127.0.0.2", true, true}, {"", true, false}, {"127.0.0.2", false, false}};
  for (const auto& c : cases) {
    std::string label = std::string(c.lanIP) + (c.trust ? " trusted" : " unknown");
    auto cert = mesh::createLANCert(util::now(), c.lanIP);
    ASSERT_TRUE(cert) << label;
    ASSERT_TRUE(util::writeFileAtomic(t / "ca.pem", cert->certPEM));
    auto srv = net::startTLS("127.0.0.2:0", cert->certPEM, cert->keyPEM, echoWs);
    ASSERT_TRUE(srv) << srv.error();
    net::WsDialOptions o;
    if (c.trust) o.caFile = t / "ca.pem";
    auto ws = net::wsDial("wss://" + (*srv)->addr() + "/ws?key=secret", o);
    if (c.ok) {
      ASSERT_TRUE(ws) << label << ": " << ws.error();
      ASSERT_TRUE((*ws)->sendText("hi"));
      auto m = (*ws)->read(10s);
      ASSERT_TRUE(m) << label;
      EXPECT_EQ(m->data, "hi");
      (*ws)->close(net::kWsNormalClosure);
    } else {
      ASSERT_FALSE(ws) << label;
      EXPECT_NE(ws.error().find("certificate verify failed"), std::string::npos) << label << ": " << ws.error();
      EXPECT_EQ(ws.error().find("secret"), std::string::npos) << ws.error();
    }
    (*srv)->stop();
  }
}

}  // namespace
