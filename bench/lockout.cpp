// Lock-out resistance of the HTTP server core: 10,000 idle connections from
// 50 loopback addresses plus 512 slow-header connections, then /health timed
// for a new client from another address. The server runs in a child process
// (each side needs its own ten thousand descriptors). Prints one figure per
// line: /health latency before and under the load, their ratio, what the
// server accepted, and the load average.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/server.hpp"
#include "platform/open_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int dialFrom(const std::string& from, int port, bool block) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (block ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET /health from `from`; milliseconds, or -1 when it failed (2 s at most).
double health(const std::string& from, int port) {
  auto start = Clock::now();
  int fd = dialFrom(from, port, true);
  if (fd < 0) return -1;
  std::string req = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + std::chrono::seconds(2) - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.find("200 OK") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double p50 = -1, max = -1;
  int failed = 0;
};

Stats timeHealth(const std::string& from, int port, int n) {
  std::vector<double> t;
  Stats s;
  for (int i = 0; i < n; ++i) {
    double ms = health(from, port);
    if (ms < 0) ++s.failed;
    else t.push_back(ms);
  }
  if (!t.empty()) {
    std::sort(t.begin(), t.end());
    s.p50 = t[t.size() / 2];
    s.max = t.back();
  }
  return s;
}

}  // namespace

int main() {
  platform::raiseOpenFileLimit();
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    // The server: what every serving role runs, with its default limits.
    ::close(pipefd[0]);
    auto srv = net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) {
      if (r.path == "/health") {
        w.write("ok");
        return;
      }
      w.writeHeader(404);
    });
    if (!srv) _exit(1);
    std::string addr = (*srv)->addr();
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    ::write(pipefd[1], &port, sizeof port);
    for (;;) ::pause();
  }
  ::close(pipefd[1]);
  int port = 0;
  if (::read(pipefd[0], &port, sizeof port) != sizeof port) return 1;

  Stats before = timeHealth("127.0.0.200", port, 20);

  // 10,000 idle connections from 127.0.0.1 .. 127.0.0.50.
  std::vector<int> idle;
  for (int i = 0; i < 10000; ++i) {
    int fd = dialFrom("127.0.0." + std::to_string(1 + i % 50), port, false);
    if (fd >= 0) idle.push_back(fd);
  }
  // 512 slow-header connections from four more addresses: part of a head,
  // then one more byte now and then.
  std::vector<int> slow;
  for (int i = 0; i < 512; ++i) {
    int fd = dialFrom("127.0.0." + std::to_string(60 + i % 4), port, false);
    if (fd >= 0) slow.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : slow) ::send(fd, "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", 33, MSG_NOSIGNAL);
  for (int k = 0; k < 3; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
  }
  // Connections the server still holds (the rest were refused over the
  // per-peer cap or closed to make room).
  auto stillOpen = [](const std::vector<int>& fds) {
    int open = 0;
    for (int fd : fds) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  };
  Stats under = timeHealth("127.0.0.201", port, 20);
  int idleOpen = stillOpen(idle), slowOpen = stillOpen(slow);

  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  std::printf("health_p50_ms_idle_server %.2f\n", before.p50);
  std::printf("health_p50_ms_under_load %.2f\n", under.p50);
  std::printf("health_max_ms_under_load %.2f\n", under.max);
  std::printf("health_failed_under_load %d\n", under.failed);
  std::printf("health_p50_ratio_load_vs_idle %.2f\n", before.p50 > 0 ? under.p50 / before.p50 : -1.0);
  std::printf("within_100ms %s\n", under.failed == 0 && under.max >= 0 && under.max < 100 ? "yes" : "no");
  std::printf("idle_connections_dialled %zu held %d\n", idle.size(), idleOpen);
  std::printf("slow_header_connections_dialled %zu held %d\n", slow.size(), slowOpen);
  std::printf("loadavg %s\n", load.c_str());

  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
