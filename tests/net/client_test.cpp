#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "net_test_util.hpp"

using namespace std::chrono_literals;

namespace {

// A one-certificate TLS server on loopback answering every request with 200
// "tls-ok". The certificate is self-signed for `san` (e.g. "IP:127.0.0.1").
class TinyTLSServer {
 public:
  explicit TinyTLSServer(const std::string& san) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert_, key_, EVP_sha256());

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 8);
    socklen_t sl = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TinyTLSServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string url(const std::string& host, const std::string& path = "/") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  // Writes the certificate as a PEM file (a CA bundle of one) and returns its path.
  std::string writeCertFile() const {
    std::string path = "/tmp/net_client_test_ca_" + std::to_string(::getpid()) + "_" + std::to_string(port_) + ".pem";
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
    return path;
  }
  int handshakes() const { return handshakes_; }

 private:
  void loop() {
    while (!stop_) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntls-ok";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace

TEST(HttpClient, RefusesSelfSignedPeer) {
  TinyTLSServer tls("IP:127.0.0.1");
  auto r = net::httpGet(tls.url("127.0.0.1", "/push/SECRET-TOKEN?key=SECRET2"), 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("tls"), std::string::npos) << r.error();
  // The error names the host but never the path or query.
  EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
}

TEST(HttpClient, VerifiesHostNameOfATrustedPeer) {
  TinyTLSServer tls("IP:127.0.0.1");
  std::string ca = tls.writeCertFile();
  net::ClientRequest ok;
  ok.url = tls.url("127.0.0.1");
  ok.caFile = ca;
  auto good = net::httpDo(ok);
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "tls-ok");

  // The same trusted certificate presented for another name is refused.
  net::ClientRequest wrong = ok;
  wrong.url = tls.url("localhost");
  auto bad = net::httpDo(wrong);
  EXPECT_FALSE(bad.has_value());
  std::remove(ca.c_str());
}

TEST(HttpClient, PlainRequestsAndDeadline) {
  nettest::Latch release;
  auto srv = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/slow") {
      release.wait(10s);
      return;
    }
    auto body = r.readBody(1024);
    w.header().set("X-Method", r.method);
    w.write(r.headers.get("Content-Type") + "|" + body.value_or("?"));
  });
  ASSERT_TRUE(srv.has_value());
  std::string base = "http://" + (*srv)->addr();
  auto p = net::httpPost(base + "/p", "application/json", "{\"a\":1}", 5s);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->headers.get("X-Method"), "POST");
  EXPECT_EQ(p->body, "application/json|{\"a\":1}");

  auto start = std::chrono::steady_clock::now();
  auto slow = net::httpGet(base + "/slow?token=SECRET", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  release.open();
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().find("deadline"), std::string::npos) << slow.error();
  EXPECT_EQ(slow.error().find("SECRET"), std::string::npos);
  EXPECT_LT(took, 5s);

  EXPECT_FALSE(net::httpGet("ftp://x/").has_value());
  EXPECT_EQ(net::redactURL("https://user:pw@h.example:8443/a/b?c=d"), "https://h.example:8443");
}

TEST(HttpClient, BodyCapIsEnforced) {
  auto srv =
      net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request&) { w.write(std::string(5000, 'z')); });
  ASSERT_TRUE(srv.has_value());
  net::ClientRequest r;
  r.url = "http://" + (*srv)->addr() + "/";
  r.maxBody = 100;
  auto res = net::httpDo(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().find("too large"), std::string::npos) << res.error();
}
