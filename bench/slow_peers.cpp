// Slow clients against the HTTP server as the serving roles run it (shared
// loops and workers): 300 connections dripping request bodies and 300
// downloads of a 50 MB file that are never read, from six client
// addresses, opened in one burst; then 300 authorised uploads, from three
// more, that stop past the body read-ahead and drip from there; then 200
// uploads through the proxy to a host that takes them, from two more,
// half of them stopped past the read-ahead and half after the host's 100
// Continue, all dripping from there; then slow answers, each kind from
// three addresses: 300 requests proxied to a host that answers them only
// at the end (as a front end's requests wait for a slot on the durable
// host), 100 streamed 2 MiB bodies and 100 compressed 4 MiB bundles,
// neither of them read.
// Times GET /health from another address and from loopback before (the
// peer) and while each burst's connections stay (once the burst is
// absorbed), and counts the process's threads throughout, the bursts
// included. In a private network namespace (root) the clients are
// 198.18.0.x; otherwise loopback addresses stand in. Prints one figure per
// line and the load average.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/static_web.hpp"
#include "net/file_server.hpp"
#include "net/net_test_util.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "platform/open_files.hpp"
#include "util/lan_netns.hpp"
#include "util/tcp_dial.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// GET /health on a new connection; milliseconds, -1 on failure.
double health(const std::string& from, const std::string& to, int port) {
  auto t0 = Clock::now();
  int fd = dialFrom(from, to, port);
  if (fd < 0) return -1;
  nettest::sendAll(fd, "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (got.find(" 200 ") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Sample {
  double p99 = -1;
  int failed = 0;
};

// The p99 of /health over `blocks` blocks of 100 requests each: the median
// of the blocks' p99s, so a spell of the shared machine's own load in one
// block does not decide the figure.
Sample p99Of(const std::string& from, const std::string& to, int port, int blocks) {
  Sample s;
  std::vector<double> p99s;
  for (int b = 0; b < blocks; ++b) {
    std::vector<double> v;
    for (int i = 0; i < 100; ++i) {
      double ms = health(from, to, port);
      if (ms < 0) ++s.failed;
      else v.push_back(ms);
    }
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    p99s.push_back(v[v.size() * 99 / 100]);
  }
  if (p99s.empty()) return s;
  std::sort(p99s.begin(), p99s.end());
  s.p99 = p99s[p99s.size() / 2];
  return s;
}

int threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  platform::raiseOpenFileLimit();
  // Before any thread starts: every thread of the process lives in it.
  std::string why = enterPrivateLan();
  const bool ns = why.empty();
  auto addr = [&](int i) { return ns ? lanClient(i) : "127.0.0." + std::to_string(i + 1); };
  const std::string server = ns ? kLanServer : "127.0.0.1";
  // Clients: 1-3 drip bodies, 4-6 download, 8-10 upload, 14-15 upload
  // through the proxy, 11-13 wait for slow answers (1-3 and 4-6 for the
  // streamed and compressed ones), 7 asks for /health; and loopback.
  char tmpl[] = "/tmp/slow-peers-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string mb(1u << 20, 'b');
    for (int i = 0; i < 50; ++i) out << mb;
  }
  // A bundle that compresses about by half (hex digits).
  ::mkdir((dir + "/web").c_str(), 0700);
  {
    std::ofstream out(dir + "/web/app.js", std::ios::binary);
    std::string hex(4u << 20, '0');
    unsigned x = 7;
    for (auto& c : hex) c = "0123456789abcdef"[(x = x * 1103515245 + 12345) >> 28];
    out << hex;
  }
  // The host that answers late: every answer waits until the end.
  std::mutex heldMu;
  std::vector<std::shared_ptr<net::DeferredReply>> held;
  // The hosts know the proxy by a secret, as the durable host knows its
  // front end: each client is counted as itself there, within its share.
  net::ServerOptions hostOpts;
  hostOpts.forwardSecret = "bench-secret";
  net::ReverseProxyOptions proxyOpts;
  proxyOpts.forwardSecret = [] { return std::string("bench-secret"); };
  auto host = net::Server::start(
      "127.0.0.1:0",
      [&](net::ResponseWriter& w, net::Request&) {
        auto later = w.deferReply();
        if (!later) return net::httpError(w, "cannot defer", 500);
        std::lock_guard lk(heldMu);
        held.push_back(later);
      },
      hostOpts);
  if (!host) return 1;
  net::Handler proxy = net::reverseProxy((*host)->addr(), proxyOpts);
  // The host behind the proxied uploads: it takes a body with its token.
  auto bodyHost = net::Server::start(
      "127.0.0.1:0",
      [](net::ResponseWriter& w, net::Request& r) {
        if (r.headers.get("Authorization") != "Bearer t") return net::httpError(w, "unauthorized", 401);
        net::whenBodyArrives(w, r, 8u << 20, [](net::ResponseWriter& w2, net::Request& r2) {
          auto body = r2.readBody(8u << 20);
          w2.write(body ? std::to_string(body->size()) : "failed");
        });
      },
      hostOpts);
  if (!bodyHost) return 1;
  net::Handler bodyProxy = net::reverseProxy((*bodyHost)->addr(), proxyOpts);
  net::Handler bundles = api::staticWebClient(dir + "/web");
  const std::string streamed(2u << 20, 's');
  auto srv = net::Server::start(ns ? ":0" : "127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/health") return (void)w.write("ok");
    if (r.path == "/pair/device") {
      (void)r.readBody(64u << 10);
      return net::httpError(w, "unauthorized", 401);
    }
    if (r.path == "/upload") {
      if (r.headers.get("Authorization") != "Bearer t") return net::httpError(w, "unauthorized", 401);
      return net::whenBodyArrives(w, r, 8u << 20, [](net::ResponseWriter& w2, net::Request& r2) {
        auto body = r2.readBody(8u << 20);
        w2.write(body ? std::to_string(body->size()) : "failed");
      });
    }
    if (r.path == "/late") return proxy(w, r);
    if (r.path == "/proxied") return bodyProxy(w, r);
    if (r.path == "/app.js") return bundles(w, r);
    if (r.path == "/stream") {
      for (size_t at = 0; at < streamed.size(); at += 32 * 1024)
        if (!w.write(std::string_view(streamed).substr(at, 32 * 1024)) || !w.flush()) return;
      return;
    }
    net::serveFile(w, r, file);
  });
  if (!srv) return 1;
  std::string a = (*srv)->addr();
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  const int kBlocks = 5;

  // Warm up, then the idle figures (the peer).
  p99Of(addr(7), server, port, 1);
  Sample idleLan = p99Of(addr(7), server, port, kBlocks);
  Sample idleLo = p99Of("127.0.0.1", "127.0.0.1", port, kBlocks);

  std::atomic<bool> stop{false};
  std::atomic<int> maxThreads{0};
  const int baseThreads = threads() + 2;  // with the sampler and the dripper
  std::thread sampler([&] {
    while (!stop.load()) {
      int n = threads();
      int m = maxThreads.load();
      while (n > m && !maxThreads.compare_exchange_weak(m, n)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The burst: 300 drips and 300 downloads, all at once.
  std::vector<int> drips, downloads;
  for (int i = 0; i < 300; ++i) {
    int fd = dialFrom(addr(1 + i % 3), server, port);
    if (fd < 0) continue;
    nettest::sendAll(
        fd, "POST /pair/device HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{");
    drips.push_back(fd);
  }
  for (int i = 0; i < 300; ++i) {
    int fd = dialFrom(addr(4 + i % 3), server, port);
    if (fd < 0) continue;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    nettest::sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    downloads.push_back(fd);
  }
  // Each connection sends a byte a second, a tenth of them every 100 ms.
  auto drip = [&](const std::vector<int>& fds, const std::atomic<bool>& done) {
    while (!done.load()) {
      for (size_t i = 0; i < fds.size() && !done.load(); ++i) {
        ::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (i % 30 == 29) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  };
  // The burst absorbed (every connection admitted, no work queued), the
  // slow connections stay: /health is timed beside them. Milliseconds.
  auto absorb = [&](size_t opened) {
    auto burstStart = Clock::now();
    auto quietSince = Clock::now();
    while (Clock::now() - burstStart < std::chrono::seconds(20)) {
      bool busy = (*srv)->liveConnections() < opened || net::WorkerPool::shared().queued() > 0;
      if (busy) quietSince = Clock::now();
      else if (Clock::now() - quietSince >= std::chrono::seconds(1)) break;  // the downloads' first pieces are out
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - burstStart).count();
  };
  std::atomic<bool> dripsDone{false};
  std::thread dripper([&] { drip(drips, dripsDone); });
  double absorbedMs = absorb(drips.size() + downloads.size());
  Sample loadLan = p99Of(addr(7), server, port, kBlocks);
  Sample loadLo = p99Of("127.0.0.1", "127.0.0.1", port, kBlocks);
  int threadsDuring = threads();
  size_t liveDuring = (*srv)->liveConnections();
  dripsDone = true;
  dripper.join();
  for (int fd : drips) ::close(fd);
  for (int fd : downloads) ::close(fd);
  size_t dripsOpen = drips.size(), downloadsOpen = downloads.size();
  drips.clear();
  downloads.clear();
  nettest::waitFor([&] { return (*srv)->liveConnections() == 0; }, std::chrono::seconds(20));

  // The second burst: 300 authorised uploads of 1 MiB that stop just past
  // the read-ahead and drip from there.
  std::vector<int> uploads;
  const std::string piece(net::kBodyReadAhead + 8192, 'u');
  for (int i = 0; i < 300; ++i) {
    int fd = dialFrom(addr(8 + i % 3), server, port);
    if (fd < 0) continue;
    nettest::sendAll(
        fd, "POST /upload HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\nContent-Length: 1048576\r\n\r\n" + piece);
    uploads.push_back(fd);
  }
  std::atomic<bool> uploadsDone{false};
  std::thread uploadDripper([&] { drip(uploads, uploadsDone); });
  double uploadsAbsorbedMs = absorb(uploads.size());
  Sample upLan = p99Of(addr(7), server, port, kBlocks);
  Sample upLo = p99Of("127.0.0.1", "127.0.0.1", port, kBlocks);
  int threadsUploads = threads();
  uploadsDone = true;
  uploadDripper.join();
  for (int fd : uploads) ::close(fd);
  size_t uploadsOpen = uploads.size();
  nettest::waitFor([&] { return (*srv)->liveConnections() == 0; }, std::chrono::seconds(20));

  // Uploads through the proxy that drip: 100 stopped past the read-ahead,
  // 100 that asked for 100 Continue and drip what they send (100 from each
  // address, within its share).
  std::vector<int> proxied;
  for (int i = 0; i < 200; ++i) {
    int fd = dialFrom(addr(14 + i % 2), server, port);
    if (fd < 0) continue;
    std::string head = "POST /proxied HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\nContent-Length: 1048576\r\n";
    nettest::sendAll(fd, i % 2 ? head + "Expect: 100-continue\r\n\r\n" : head + "\r\n" + piece);
    proxied.push_back(fd);
  }
  std::atomic<bool> proxiedDone{false};
  std::thread proxiedDripper([&] { drip(proxied, proxiedDone); });
  double proxiedAbsorbedMs = absorb(proxied.size());
  Sample pxLan = p99Of(addr(7), server, port, kBlocks);
  Sample pxLo = p99Of("127.0.0.1", "127.0.0.1", port, kBlocks);
  int threadsProxied = threads();
  proxiedDone = true;
  proxiedDripper.join();
  for (int fd : proxied) ::close(fd);
  size_t proxiedOpen = proxied.size();
  nettest::waitFor([&] { return (*srv)->liveConnections() == 0; }, std::chrono::seconds(20));

  // The third burst: slow answers, none of them read.
  std::vector<int> slow;
  size_t lateOpen = 0, streamsOpen = 0, bundlesOpen = 0;
  struct Kind {
    int count, from;
    const char* request;
    size_t* open;
  } kinds[] = {
      {300, 11, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n", &lateOpen},
      {100, 1, "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n", &streamsOpen},
      {100, 4, "GET /app.js HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n", &bundlesOpen},
  };
  for (auto& k : kinds) {
    // Three addresses each, within a peer's share of connections (the
    // earlier bursts' connections are gone by now).
    for (int i = 0; i < k.count; ++i) {
      int fd = dialFrom(addr(k.from + i % 3), server, port);
      if (fd < 0) continue;
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      nettest::sendAll(fd, k.request);
      slow.push_back(fd);
      ++*k.open;
    }
  }
  double slowAbsorbedMs = absorb(slow.size());
  Sample slowLan = p99Of(addr(7), server, port, kBlocks);
  Sample slowLo = p99Of("127.0.0.1", "127.0.0.1", port, kBlocks);
  int threadsSlow = threads();
  for (int fd : slow) ::close(fd);
  {
    std::lock_guard lk(heldMu);
    for (auto& later : held) later->complete([](net::ResponseWriter& w) { w.write("late"); });
    held.clear();
  }
  stop = true;
  sampler.join();

  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  double rLan = idleLan.p99 > 0 && loadLan.p99 > 0 ? loadLan.p99 / idleLan.p99 : -1;
  double rLo = idleLo.p99 > 0 && loadLo.p99 > 0 ? loadLo.p99 / idleLo.p99 : -1;
  double rUpLan = idleLan.p99 > 0 && upLan.p99 > 0 ? upLan.p99 / idleLan.p99 : -1;
  double rUpLo = idleLo.p99 > 0 && upLo.p99 > 0 ? upLo.p99 / idleLo.p99 : -1;
  double rPxLan = idleLan.p99 > 0 && pxLan.p99 > 0 ? pxLan.p99 / idleLan.p99 : -1;
  double rPxLo = idleLo.p99 > 0 && pxLo.p99 > 0 ? pxLo.p99 / idleLo.p99 : -1;
  double rSlowLan = idleLan.p99 > 0 && slowLan.p99 > 0 ? slowLan.p99 / idleLan.p99 : -1;
  double rSlowLo = idleLo.p99 > 0 && slowLo.p99 > 0 ? slowLo.p99 / idleLo.p99 : -1;
  std::printf("addresses %s\n", ns ? "private namespace 198.18.0.x" : ("loopback 127.0.0.x (" + why + ")").c_str());
  std::printf("dripping_bodies_open %zu of 300\n", dripsOpen);
  std::printf("unread_downloads_open %zu of 300\n", downloadsOpen);
  std::printf("burst_absorbed_ms %.0f (connections live %zu)\n", absorbedMs, liveDuring);
  std::printf("health_other_address_p99_ms(median of 5 blocks of 100) idle %.3f loaded %.3f (failed %d)\n", idleLan.p99,
              loadLan.p99, loadLan.failed);
  std::printf("health_loopback_p99_ms(median of 5 blocks of 100) idle %.3f loaded %.3f (failed %d)\n", idleLo.p99,
              loadLo.p99, loadLo.failed);
  std::printf("ratio_other_address_loaded_vs_idle %.2f\n", rLan);
  std::printf("ratio_loopback_loaded_vs_idle %.2f\n", rLo);
  std::printf("dripping_authorised_uploads_past_the_read_ahead_open %zu of 300, absorbed_ms %.0f\n", uploadsOpen,
              uploadsAbsorbedMs);
  std::printf("uploads: health_other_address_p99_ms idle %.3f loaded %.3f (failed %d) ratio %.2f\n", idleLan.p99,
              upLan.p99, upLan.failed, rUpLan);
  std::printf("uploads: health_loopback_p99_ms idle %.3f loaded %.3f (failed %d) ratio %.2f\n", idleLo.p99, upLo.p99,
              upLo.failed, rUpLo);
  std::printf(
      "dripping_proxied_uploads_open %zu of 200 (half past the read-ahead, half after 100 Continue), "
      "absorbed_ms %.0f\n",
      proxiedOpen, proxiedAbsorbedMs);
  std::printf("proxied uploads: health_other_address_p99_ms idle %.3f loaded %.3f (failed %d) ratio %.2f\n",
              idleLan.p99, pxLan.p99, pxLan.failed, rPxLan);
  std::printf("proxied uploads: health_loopback_p99_ms idle %.3f loaded %.3f (failed %d) ratio %.2f\n", idleLo.p99,
              pxLo.p99, pxLo.failed, rPxLo);
  std::printf(
      "late_proxied_answers_open %zu of 300, unread_streamed_bodies_open %zu of 100, "
      "unread_gzip_bundles_open %zu of 100, absorbed_ms %.0f\n",
      lateOpen, streamsOpen, bundlesOpen, slowAbsorbedMs);
  std::printf("slow answers: health_other_address_p99_ms idle %.3f loaded %.3f (failed %d) ratio %.2f\n", idleLan.p99,
              slowLan.p99, slowLan.failed, rSlowLan);
  std::printf("slow answers: health_loopback_p99_ms idle %.3f loaded %.3f (failed %d) ratio %.2f\n", idleLo.p99,
              slowLo.p99, slowLo.failed, rSlowLo);
  // The loops and the pool's workers are all there before the first burst,
  // and no burst starts one more: the pool adds a worker only for work
  // stuck half a second with none finishing, which none of these loads is.
  // So the bound is the count before (with the sampler and one dripper).
  const int threadBound = baseThreads;
  std::printf(
      "threads before %d, most during the bursts %d (bound %d: no growth), after the first %d, after the uploads %d, "
      "after the proxied uploads %d, after the slow answers %d (the dripper gone)\n",
      baseThreads, maxThreads.load(), threadBound, threadsDuring, threadsUploads, threadsProxied, threadsSlow);
  std::printf("loadavg %s\n", load.c_str());
  (*srv)->stop();
  (*host)->stop();
  (*bodyHost)->stop();
  std::system(("rm -rf '" + dir + "'").c_str());
  bool ok = loadLan.failed == 0 && loadLo.failed == 0 && rLan > 0 && rLan <= 2 && rLo > 0 && rLo <= 2 &&
            upLan.failed == 0 && upLo.failed == 0 && rUpLan > 0 && rUpLan <= 2 && rUpLo > 0 && rUpLo <= 2 &&
            pxLan.failed == 0 && pxLo.failed == 0 && rPxLan > 0 && rPxLan <= 2 && rPxLo > 0 && rPxLo <= 2 &&
            slowLan.failed == 0 && slowLo.failed == 0 && rSlowLan > 0 && rSlowLan <= 2 && rSlowLo > 0 && rSlowLo <= 2 &&
            maxThreads.load() <= threadBound;
  return ok ? 0 : 1;
}
