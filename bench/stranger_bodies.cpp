// Memory that clients without a token can make the server hold: 2,000
// connections from 20 LAN addresses, each a request with a wrong token
// ("Bearer nope") declaring a 1,000,000-byte body, ~510 KB of it sent, then
// stalled; then they all close. The real `agent serve` (in-process session
// host) runs in a child process, reached from a private network namespace
// of LAN addresses (needs root). Prints the server's resident memory at the
// start, at the peak and after the clients closed, the rise and the
// end/start ratio against their bounds (64 MB; within 10%), and the load
// average.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_files.hpp"
#include "spawn_logged.hpp"
#include "util/lan_netns.hpp"
#include "util/tcp_dial.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 2000;
constexpr int kAddresses = 20;
constexpr size_t kSent = 510 * 1000;

// The i-th client address; past the namespace's own, more are added.
std::string clientAddr(int i) { return "198.18.0." + std::to_string(10 + i); }

bool addAddresses() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string why;
  bool ok = true;
  for (int i = kLanClients; ok && i < kAddresses; ++i)
    ok = lan_detail::setAddr(s, "lo:" + std::to_string(i + 2), clientAddr(i), why);
  ::close(s);
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  return ok;
}

// Resident memory of `pid` in MB (VmRSS, or VmHWM for the peak).
double memoryMB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  return -1;
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool healthy(int port) {
  int fd = dialFrom("127.0.0.1", "127.0.0.1", port);
  if (fd < 0) return false;
  std::string req = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 && std::string(buf, static_cast<size_t>(n)).find(" 200 ") != std::string::npos;
}

// A connection that sends its head and body without waiting.
int dialNonBlocking(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, kLanServer, &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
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

}  // namespace

int main() {
  platform::raiseOpenFileLimit();
  if (auto why = enterPrivateLan(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (!addAddresses()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir = std::filesystem::temp_directory_path() / ("stranger-bodies-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/state");
  const int port = freePort();
  std::vector<std::string> args = {AGENT_BIN, "serve", "--addr", "0.0.0.0:" + std::to_string(port)};
  std::vector<std::string> env = {"HOME=" + dir,
                                  "XDG_STATE_HOME=" + dir + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=owner-secret",
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=off"};
  std::string log = dir + "/serve.log";
  pid_t pid = bench::spawnLogged(args, env, log);
  if (pid < 0) return 1;
  auto stop = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  auto until = Clock::now() + std::chrono::seconds(60);
  while (!healthy(port) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!healthy(port)) {
    std::printf("the server did not come up (see %s)\n", log.c_str());
    stop();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  struct Round {
    double start, rise, end, threadsBefore, threadsAfter;
    size_t clients, total;
    int refused;
  };
  auto round = [&]() -> Round {
    const double start = memoryMB(pid, "VmRSS:");
    const double threadsBefore = memoryMB(pid, "Threads:") * 1024;

    // The peak, sampled while the clients send.
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{start};
    std::thread sampler([&] {
      while (sampling.load()) {
        double now = memoryMB(pid, "VmRSS:");
        if (now > peak.load()) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });

    const std::string head =
        "POST /api/sessions HTTP/1.1\r\nHost: lan\r\nAuthorization: Bearer nope\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n";
    const std::string body(64 * 1024, 'x');
    struct Client {
      int fd;
      size_t sent = 0;
      bool done = false;
    };
    std::vector<Client> clients;
    for (int i = 0; i < kClients; ++i) {
      int fd = dialNonBlocking(clientAddr(i % kAddresses), port);
      if (fd >= 0) clients.push_back({fd});
    }
    // Each sends its head and ~510 KB as the server takes it (or until it is
    // answered and closed), for at most 20 s; then they stall.
    auto sendUntil = Clock::now() + std::chrono::seconds(20);
    size_t total = 0;
    int refused = 0;
    for (bool more = true; more && Clock::now() < sendUntil;) {
      more = false;
      std::vector<pollfd> p;
      std::vector<Client*> who;
      for (auto& c : clients)
        if (!c.done) {
          p.push_back({c.fd, POLLOUT, 0});
          who.push_back(&c);
        }
      if (p.empty()) break;
      more = true;
      if (::poll(p.data(), p.size(), 200) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        if (!(p[k].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        Client& c = *who[k];
        std::string piece = c.sent == 0 ? head : "";
        size_t left = kSent + head.size() - c.sent;
        if (piece.empty()) piece = body.substr(0, std::min(left, body.size()));
        ssize_t n = ::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          c.done = true;
          ++refused;
          continue;
        }
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
          total += static_cast<size_t>(n);
        }
        if (c.sent >= kSent + head.size()) c.done = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // stalled
    for (auto& c : clients) ::close(c.fd);
    sampling = false;
    sampler.join();
    const double hwm = memoryMB(pid, "VmHWM:");
    (void)hwm;
    // Back near the start once the freed memory went back to the kernel.
    double end = memoryMB(pid, "VmRSS:");
    for (auto settle = Clock::now() + std::chrono::seconds(15); Clock::now() < settle && end > start * 1.1;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      end = memoryMB(pid, "VmRSS:");
    }
    return Round{
        start,  peak.load() - start, end, threadsBefore, memoryMB(pid, "Threads:") * 1024, clients.size(), total,
        refused};
  };
  // The first round grows the server's pools (worker threads, their
  // arenas) to what the load needs; the second shows what stays after a
  // round once they have.
  std::vector<Round> rounds;
  for (int i = 0; i < 2; ++i) {
    rounds.push_back(round());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const bool alive = healthy(port);
  stop();

  bool ok = alive;
  for (size_t i = 0; i < rounds.size(); ++i) {
    auto& r = rounds[i];
    std::printf("round %zu: %zu clients from %d addresses, %.1f MB sent, %d cut off by the server mid-body\n", i + 1,
                r.clients, kAddresses, r.total / 1e6, r.refused);
    std::printf("  rss at start: %.1f MB (%.0f threads)\n", r.start, r.threadsBefore);
    std::printf("  rss at peak: %.1f MB (rise %.1f MB, bound 64 MB: %s)\n", r.start + r.rise, r.rise,
                r.rise <= 64 ? "within" : "OVER");
    std::printf("  rss after close: %.1f MB (%.0f threads; ratio to start %.3f, bound 1.10: %s)\n", r.end,
                r.threadsAfter, r.end / r.start, r.end <= r.start * 1.1 ? "within" : "OVER");
    ok = ok && r.rise <= 64;
  }
  ok = ok && rounds.back().end <= rounds.back().start * 1.1;
  std::printf("server healthy after: %s\n", alive ? "yes" : "no");
  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  std::printf("load average: %s\n", load.c_str());
  return ok ? 0 : 1;
}
