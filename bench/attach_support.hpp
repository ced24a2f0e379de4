#pragma once
// Shared set-up of the attach benchmarks: a private state folder, an owner
// token, a session manager with the attach route on a loopback server, a
// client that dials it, and a bare pty running a command for the floor.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "api/attach/attach.hpp"
#include "identity/stores.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"

namespace attach_bench {

using Clock = std::chrono::steady_clock;
inline constexpr const char* kToken = "bench-owner-token";

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// Must run before any thread starts: the environment of the whole process.
inline std::string privateState() {
  char tmpl[] = "/tmp/attach-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  ::setenv("QUORVEL_BETA_STATE", (dir + "/sessions").c_str(), 1);
  ::setenv("QUORVEL_BETA_DEVICES", (dir + "/devices.json").c_str(), 1);
  ::setenv("QUORVEL_BETA_AUDIT", (dir + "/audit.json").c_str(), 1);
  ::setenv("QUORVEL_BETA_TOKEN", kToken, 1);
  ::unsetenv("QUORVEL_BETA_TOKEN_FILE");
  ::setenv("SHELL", "/bin/bash", 1);
  return dir;
}

// The waits of the attaches the hosts below serve (raw clients that answer
// no pings need a long ping period).
inline api::AttachTiming gHostAttachTiming;

class Host {
 public:
  Host() : m(session::NewManager()) {
    net::Mux mux;
    // The stores the agent itself serves with (over the private state's
    // files), put on every request as its route table does.
    mux.handle("/api/attach",
               identity::withStores(identity::processStores(), [this](net::ResponseWriter& w, net::Request& r) {
                 api::handleAttachWith(*m, w, r, gHostAttachTiming);
               }));
    auto s = net::Server::start("127.0.0.1:0", mux.handler());
    if (!s) {
      std::fprintf(stderr, "server: %s\n", s.error().c_str());
      std::exit(1);
    }
    server = std::move(*s);
  }
  ~Host() {
    for (auto& s : m->List()) m->Remove(s->ID);
    server->stop();
  }

  std::shared_ptr<net::WsConn> dial(const std::string& query) {
    net::WsDialOptions o;
    o.subprotocols = {std::string("quorvel-token.") + kToken};
    auto c = net::wsDial("ws://" + server->addr() + "/api/attach?" + query, o);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().c_str());
      std::exit(1);
    }
    return *c;
  }

  session::SessionPtr bash(int cols = 120, int rows = 30) {
    auto s = m->Create("bash", "bench", "", "", int16_t(cols), int16_t(rows), {});
    if (!s) {
      std::fprintf(stderr, "create: %s\n", s.error().c_str());
      std::exit(1);
    }
    return *s;
  }

  session::ManagerPtr m;
  std::unique_ptr<net::Server> server;
};

// Reads opening frames until the attach frame; returns it (the replay bytes
// and the number of bytes of everything read go to the out parameters).
inline json readOpening(net::WsConn& c, std::string* replay = nullptr, size_t* wireBytes = nullptr,
                        double* firstMs = nullptr, Clock::time_point t0 = {}) {
  bool first = true;
  for (;;) {
    auto msg = c.read(std::chrono::seconds(30));
    if (!msg) {
      std::fprintf(stderr, "no attach frame\n");
      std::exit(1);
    }
    if (first && firstMs) *firstMs = msSince(t0);
    first = false;
    if (wireBytes) *wireBytes += msg->data.size();
    if (msg->binary) {
      if (replay) *replay += msg->data;
      continue;
    }
    json v = json::parse(msg->data, nullptr, false);
    if (v.is_object() && v.value("type", "") == "attach") return v;
  }
}

// Reads binary messages until `needle` appears in what was read.
inline bool readUntil(net::WsConn& c, const std::string& needle, std::string& seen,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto end = Clock::now() + limit;
  size_t scanFrom = 0;
  while (Clock::now() < end) {
    auto msg = c.read(std::chrono::milliseconds(500));
    if (!msg) {
      if (c.closed()) return false;
      continue;
    }
    if (!msg->binary) continue;
    seen += msg->data;
    if (seen.find(needle, scanFrom) != std::string::npos) return true;
    scanFrom = seen.size() > needle.size() ? seen.size() - needle.size() : 0;
  }
  return false;
}

// A child running `sh -c command` on a bare pty of cols x rows.
class BarePty {
 public:
  BarePty(const std::string& command, int cols = 120, int rows = 30) {
    winsize ws{};
    ws.ws_col = (unsigned short)cols;
    ws.ws_row = (unsigned short)rows;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
      ::_exit(127);
    }
  }
  ~BarePty() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int fd() const { return fd_; }
  // Reads until `needle` appears; false at the end of output.
  bool readUntil(const std::string& needle, size_t* total = nullptr) {
    std::string window;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      if (total) *total += size_t(n);
      window.append(buf, size_t(n));
      if (window.find(needle) != std::string::npos) return true;
      if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// A peer server in a process of its own: it prints the loopback port it
// listens on as its first line and bridges each WebSocket client to a pty
// running `sh -c command`. available() is false when it could not start.
class PeerServer {
 public:
  explicit PeerServer(const std::vector<std::string>& argv) {
    int out[2];
    if (argv.empty() || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[32] = {};
    ssize_t n;
    do { n = ::read(out[0], buf, sizeof buf - 1); } while (n < 0 && errno == EINTR);
    portPipe_ = out[0];  // kept open: the peer may still be writing its line
    if (n > 0) port_ = std::atoi(buf);
  }
  ~PeerServer() {
    if (portPipe_ >= 0) ::close(portPipe_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;
  bool available() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::shared_ptr<net::WsConn> dial() {
    auto c = net::wsDial("ws://127.0.0.1:" + std::to_string(port_) + "/", net::WsDialOptions{});
    if (!c) {
      std::fprintf(stderr, "peer dial: %s\n", c.error().c_str());
      std::exit(1);
    }
    return *c;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int portPipe_ = -1;
};

// The naive peer: bench/naive_bridge.py (python3 with websockets). Not
// available when python3 or its websockets module is missing.
class NaiveBridge : public PeerServer {
 public:
  explicit NaiveBridge(const std::string& command) : PeerServer(argv(command)) {}

 private:
  static std::vector<std::string> argv(const std::string& command) {
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) return {};
    return {"/usr/bin/python3", std::string(AGENT_SOURCE_DIR) + "/bench/naive_bridge.py", command};
  }
};

// The one-thread relay (bench/peers/min_relay.cpp): one epoll set, six
// system calls an echo; the cheapest server a keystroke can pass through.
class MinRelay : public PeerServer {
 public:
  explicit MinRelay(const std::string& command) : PeerServer({PEER_RELAY_BIN, command}) {}
};

// A client without a thread of its own, for counting the host's threads and
// for loads of many clients: the upgrade on a plain socket, the 101 answer
// read; what follows is left to the caller (drainAll discards it). -1 on
// failure.
inline int rawAttach(const std::string& addr, const std::string& query) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(addr.substr(colon + 1).c_str())));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /api/attach?" + query + " HTTP/1.1\r\nHost: " + addr +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorvel-token." +
                    std::string(kToken) + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and discards everything arriving on `fds` until `stop`; returns the
// CPU seconds this thread spent (to be taken out of the host's figure).
inline double drainAll(const std::vector<int>& fds, const std::atomic<bool>& stop, size_t* bytes = nullptr) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  static char buf[1 << 16];
  size_t total = 0;
  while (!stop.load()) {
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (auto& e : p) {
      if (!(e.revents & POLLIN)) continue;
      ssize_t n = ::recv(e.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) total += size_t(n);
    }
  }
  if (bytes) *bytes = total;
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The machine's load averages as /proc/loadavg gives them (1, 5, 15 min).
inline std::string loadAverage() {
  char buf[128] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  for (int i = 0, sp = 0; i < int(s.size()); ++i)
    if (s[size_t(i)] == ' ' && ++sp == 3) return s.substr(0, size_t(i));
  return s;
}

// CPU seconds (user + system) of this process, and of another one by pid.
inline double selfCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
inline double pidCpuSeconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[2048] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  const char* p = std::strrchr(line, ')');
  if (!p) return 0;
  unsigned long ut = 0, st = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

// Threads of this process now.
inline int threadCount() {
  int n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

}  // namespace attach_bench
