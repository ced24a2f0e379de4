// A LAN client over TLS is seen as itself: its own address is what the
// per-peer cap counts, what the token check's lock-out keys on and what the
// audit log records (no relay address in between).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../identity/access_fixture.hpp"
#include "mesh/lan_cert.hpp"
#include "net/tls_server.hpp"
#include "util/tcp_dial.hpp"

using namespace std::chrono_literals;

namespace {

// A TLS client connection (no verification); closed with the object.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd;
  bool up = false;
  explicit TlsClient(int f) : fd(f) {
    if (fd < 0) return;
    SSL_set_fd(ssl, fd);
    up = SSL_connect(ssl) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  // Sends `req` and reads until the server closes.
  std::string exchange(const std::string& req) {
    if (!up) return "";
    SSL_write(ssl, req.data(), (int)req.size());
    std::string out;
    char buf[4096];
    for (int r; (r = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, (size_t)r);
    return out;
  }
};

std::string get(const std::string& path, const std::string& token) {
  return "GET " + path + " HTTP/1.1\r\nHost: lan\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
}

// The first IPv4 address of this machine that is not loopback; "" when none.
std::string lanAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (auto* a = list; a && out.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
      continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

class LanClientAddressTest : public identity_test::AccessFixture {
 protected:
  identity_test::TempDir certDir;
  env::ScopedOverride lanDir{"QUORVEL_BETA_LAN_DIR", certDir.path()};

  // The route table's token wrapper around a handler that audits the call,
  // with this test's stores on the requests.
  net::Handler audited() {
    return identity::withStores(stores, identity::requireToken([](net::ResponseWriter& w, net::Request& r) {
                                  identity::auditOf(r).record("lan.test", r.path, identity::clientIP(r));
                                  w.write(r.remoteAddr);
                                }));
  }

  std::unique_ptr<net::Server> serve(const std::string& host, size_t perPeer) {
    auto cert = mesh::loadOrCreateLANCert();
    if (!cert) return nullptr;
    net::TlsServerOptions opts;
    opts.http.maxPerPeer = perPeer;
    auto srv = net::startTLS(host + ":0", cert->certPEM, cert->keyPEM, audited(), opts);
    return srv ? std::move(*srv) : nullptr;
  }
  static int portOf(net::Server& s) { return std::stoi(s.addr().substr(s.addr().rfind(':') + 1)); }
};

TEST_F(LanClientAddressTest, PerPeerCapCountsEachLanClientApart) {
  ::signal(SIGPIPE, SIG_IGN);  // the refused client writes to a closed socket
  auto srv = serve("127.0.0.1", 2);
  ASSERT_TRUE(srv);
  int port = portOf(*srv);
  // One client holds its share with two connections that never send a request.
  TlsClient a(dialFrom("127.0.0.9", "127.0.0.1", port)), b(dialFrom("127.0.0.9", "127.0.0.1", port));
  ASSERT_TRUE(a.up && b.up);
  // A third from the same client is refused; its handshake never completes.
  TlsClient c(dialFrom("127.0.0.9", "127.0.0.1", port));
  EXPECT_FALSE(c.up);
  // Another client on the same LAN is served, and seen as itself.
  std::string got = TlsClient(dialFrom("127.0.0.10", "127.0.0.1", port)).exchange(get("/x", identity_test::kOwner));
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("127.0.0.10:"), std::string::npos) << got;
  srv->stop();
}

TEST_F(LanClientAddressTest, LockOutAndAuditSeeTheClientsOwnAddress) {
  std::string lan = lanAddress();
  if (lan.empty()) GTEST_SKIP() << "no non-loopback IPv4 address to test from";
  auto srv = serve(lan, 128);
  ASSERT_TRUE(srv);
  int port = portOf(*srv);

  std::string ok = TlsClient(dialFrom(lan, lan, port)).exchange(get("/audited", identity_test::kOwner));
  ASSERT_NE(ok.find("200 OK"), std::string::npos) << ok;
  auto entries = auditLog->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Detail, "/audited");
  EXPECT_EQ(entries.back().IP, lan);

  // Wrong tokens from this client lock it out (loopback never is: a relay on
  // loopback would have made every LAN client exempt).
  std::string last;
  for (int i = 0; i < 9; ++i) last = TlsClient(dialFrom(lan, lan, port)).exchange(get("/audited", "wrong"));
  EXPECT_NE(last.find("429"), std::string::npos) << last;
  std::string locked = TlsClient(dialFrom(lan, lan, port)).exchange(get("/audited", identity_test::kOwner));
  EXPECT_NE(locked.find("429"), std::string::npos) << locked;
  srv->stop();
}

}  // namespace
