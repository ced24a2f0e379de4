// Slow clients against the HTTP server as the serving roles run it (shared
// loops and workers): 300 connections dripping request bodies and 300
// downloads of a 50 MB file that are never read, from six client
// addresses, opened in one burst. Times GET /health from another address
// and from loopback before (the peer) and while those connections stay
// (once the burst is absorbed), and counts the process's threads
// throughout, the burst included. In a private network namespace (root) the
// clients are 198.18.0.x; otherwise loopback addresses stand in.
// Prints one figure per line and the load average.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/file_server.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "platform/open_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int dial(const std::string& from, const std::string& to, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// GET /health on a new connection; milliseconds, -1 on failure.
double health(const std::string& from, const std::string& to, int port) {
  auto t0 = Clock::now();
  int fd = dial(from, to, port);
  if (fd < 0) return -1;
  sendAll(fd, "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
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

Sample p99Of(const std::string& from, const std::string& to, int port, int n) {
  std::vector<double> v;
  Sample s;
  for (int i = 0; i < n; ++i) {
    double ms = health(from, to, port);
    if (ms < 0) ++s.failed;
    else v.push_back(ms);
  }
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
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

// A private network namespace whose lo carries 198.18.0.1-9; false when it
// cannot be made (not root, no ip).
bool privateAddresses() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  std::string cmd = "ip link set lo up";
  for (int i = 1; i <= 9; ++i) cmd += " && ip addr add 198.18.0." + std::to_string(i) + "/32 dev lo";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  platform::raiseOpenFileLimit();
  // Before any thread starts: every thread of the process lives in it.
  const bool ns = privateAddresses();
  auto addr = [&](int i) { return (ns ? "198.18.0." : "127.0.0.") + std::to_string(i + 1); };
  const std::string server = ns ? "198.18.0.1" : "127.0.0.1";
  // Clients: 1-3 drip bodies, 4-6 download, 7 asks for /health; and loopback.
  char tmpl[] = "/tmp/slow-peers-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string mb(1u << 20, 'b');
    for (int i = 0; i < 50; ++i) out << mb;
  }
  auto srv = net::Server::start(ns ? ":0" : "127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/health") return (void)w.write("ok");
    if (r.path == "/pair/device") {
      (void)r.readBody(64u << 10);
      return net::httpError(w, "unauthorized", 401);
    }
    net::serveFile(w, r, file);
  });
  if (!srv) return 1;
  std::string a = (*srv)->addr();
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  const int kSamples = 300;

  // Warm up, then the idle figures (the peer).
  p99Of(addr(7), server, port, 50);
  Sample idleLan = p99Of(addr(7), server, port, kSamples);
  Sample idleLo = p99Of("127.0.0.1", "127.0.0.1", port, kSamples);

  std::atomic<bool> stop{false};
  std::atomic<int> maxThreads{0};
  const int baseThreads = threads() + 2;  // with the sampler and the dripper
  std::thread sampler([&] {
    while (!stop.load()) {
      int n = threads();
      int m = maxThreads.load();
      while (n > m && !maxThreads.compare_exchange_weak(m, n)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The burst: 300 drips and 300 downloads, all at once.
  std::vector<int> drips, downloads;
  for (int i = 0; i < 300; ++i) {
    int fd = dial(addr(1 + i % 3), server, port);
    if (fd < 0) continue;
    sendAll(fd,
            "POST /pair/device HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{");
    drips.push_back(fd);
  }
  for (int i = 0; i < 300; ++i) {
    int fd = dial(addr(4 + i % 3), server, port);
    if (fd < 0) continue;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    downloads.push_back(fd);
  }
  std::thread dripper([&] {
    while (!stop.load()) {
      for (int fd : drips) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The burst absorbed (every connection admitted, no work queued), the
  // slow connections stay: /health is timed beside them.
  auto burstStart = Clock::now();
  size_t opened = drips.size() + downloads.size();
  while (Clock::now() - burstStart < std::chrono::seconds(20) &&
         ((*srv)->liveConnections() < opened || net::WorkerPool::shared().queued() > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double absorbedMs = std::chrono::duration<double, std::milli>(Clock::now() - burstStart).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Sample loadLan = p99Of(addr(7), server, port, kSamples);
  Sample loadLo = p99Of("127.0.0.1", "127.0.0.1", port, kSamples);
  int threadsDuring = threads();
  stop = true;
  dripper.join();
  sampler.join();

  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  double rLan = idleLan.p99 > 0 && loadLan.p99 > 0 ? loadLan.p99 / idleLan.p99 : -1;
  double rLo = idleLo.p99 > 0 && loadLo.p99 > 0 ? loadLo.p99 / idleLo.p99 : -1;
  std::printf("addresses %s\n", ns ? "private namespace 198.18.0.x" : "loopback 127.0.0.x");
  std::printf("dripping_bodies_open %zu of 300\n", drips.size());
  std::printf("unread_downloads_open %zu of 300\n", downloads.size());
  std::printf("burst_absorbed_ms %.0f (connections live %zu)\n", absorbedMs, (*srv)->liveConnections());
  std::printf("health_other_address_p99_ms idle %.3f loaded %.3f (failed %d)\n", idleLan.p99, loadLan.p99,
              loadLan.failed);
  std::printf("health_loopback_p99_ms idle %.3f loaded %.3f (failed %d)\n", idleLo.p99, loadLo.p99, loadLo.failed);
  std::printf("ratio_other_address_loaded_vs_idle %.2f\n", rLan);
  std::printf("ratio_loopback_loaded_vs_idle %.2f\n", rLo);
  std::printf("threads before %d, most during the burst %d, after %d\n", baseThreads, maxThreads.load(), threadsDuring);
  std::printf("loadavg %s\n", load.c_str());
  for (int fd : drips) ::close(fd);
  for (int fd : downloads) ::close(fd);
  (*srv)->stop();
  std::system(("rm -rf '" + dir + "'").c_str());
  bool ok = loadLan.failed == 0 && loadLo.failed == 0 && rLan > 0 && rLan <= 2 && rLo > 0 && rLo <= 2 &&
            maxThreads.load() <= baseThreads;
  return ok ? 0 : 1;
}
