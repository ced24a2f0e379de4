// One LAN client holding 128 stalled TLS requests (handshake done, half a
// request head sent) against the LAN TLS listener, then another client from
// another address timed on /health. Loopback addresses stand in for LAN
// hosts. Prints one figure per line, with the same request timed before the
// stall as the peer, and the load average.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mesh/lan_cert.hpp"
#include "net/tls_server.hpp"
#include "platform/open_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct TlsConn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~TlsConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// A TLS connection from `from` (certificate not checked: only the serving
// matters here); false when it could not be made within 5 s.
bool dialTLS(SSL_CTX* ctx, const std::string& from, int port, TlsConn& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    return false;
  c.ssl = SSL_new(ctx);
  SSL_set_fd(c.ssl, c.fd);
  return SSL_connect(c.ssl) == 1;
}

// GET /health over a new TLS connection; milliseconds, -1 on failure.
double health(SSL_CTX* ctx, const std::string& from, int port) {
  auto t0 = Clock::now();
  TlsConn c;
  if (!dialTLS(ctx, from, port, c)) return -1;
  std::string req = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  if (SSL_write(c.ssl, req.data(), static_cast<int>(req.size())) <= 0) return -1;
  std::string got;
  char buf[4096];
  for (;;) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.find(" 200 ") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);  // a refused connection must not end the bench
  platform::raiseOpenFileLimit();
  char tmpl[] = "/tmp/lan-tls-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  auto cert = mesh::loadOrCreateLANCert();
  if (!cert) return 1;
  auto srv = net::startTLS("127.0.0.1:0", cert->certPEM, cert->keyPEM, [](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/health") return (void)w.write("ok");
    w.writeHeader(404);
  });
  if (!srv) return 1;
  std::string addr = (*srv)->addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  std::vector<double> before, after;
  int failedAfter = 0;
  for (int i = 0; i < 10; ++i) before.push_back(health(ctx, "127.0.0.3", port));

  // The stalling client: 128 connections, each with half a request head.
  std::vector<std::unique_ptr<TlsConn>> stalled;
  int held = 0;
  for (int i = 0; i < 128; ++i) {
    auto c = std::make_unique<TlsConn>();
    if (dialTLS(ctx, "127.0.0.2", port, *c)) {
      SSL_write(c->ssl, "GET / HTTP/1.1\r\nHost: h\r\n", 25);
      ++held;
    }
    stalled.push_back(std::move(c));
  }
  for (int i = 0; i < 10; ++i) {
    double ms = health(ctx, "127.0.0.3", port);
    if (ms < 0) ++failedAfter;
    else after.push_back(ms);
  }
  double own = health(ctx, "127.0.0.2", port);  // the staller's own next request

  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  double b = median(before), a = median(after);
  std::printf("stalled_tls_requests_held %d of 128\n", held);
  std::printf("other_client_health_p50_ms_before %.2f\n", b);
  std::printf("other_client_health_p50_ms_during %.2f (failed %d of 10)\n", a, failedAfter);
  std::printf("ratio_during_vs_before %.2f\n", b > 0 && a > 0 ? a / b : -1.0);
  std::printf("staller_next_request %s\n", own < 0 ? "refused" : "served");
  std::printf("loadavg %s\n", load.c_str());
  stalled.clear();
  SSL_CTX_free(ctx);
  (*srv)->stop();
  std::system(("rm -rf '" + dir + "'").c_str());
  return failedAfter == 0 ? 0 : 1;
}
