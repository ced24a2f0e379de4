#pragma once
// Shared set-up of the attach benchmarks: a private state folder, an owner
// token, a session manager with the attach route on a loopback server, a
// client that dials it, and a bare pty running a command for the floor.
#include <pty.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/attach.hpp"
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

class Host {
 public:
  Host() : m(session::NewManager()) {
    net::Mux mux;
    mux.handle("/api/attach", [this](net::ResponseWriter& w, net::Request& r) { api::handleAttach(*m, w, r); });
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

// The naive peer: bench/naive_bridge.py (python3 with websockets) bridging
// one WebSocket to a pty running `sh -c command`. available() is false when
// python3 or its websockets module is missing.
class NaiveBridge {
 public:
  explicit NaiveBridge(const std::string& command) {
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = std::string(AGENT_SOURCE_DIR) + "/bench/naive_bridge.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), command.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[32] = {};
    ssize_t n;
    do {
      n = ::read(out[0], buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    portPipe_ = out[0];  // kept open: the bridge may still be writing its line
    if (n > 0) port_ = std::atoi(buf);
  }
  ~NaiveBridge() {
    if (portPipe_ >= 0) ::close(portPipe_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool available() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  std::shared_ptr<net::WsConn> dial() {
    auto c = net::wsDial("ws://127.0.0.1:" + std::to_string(port_) + "/", net::WsDialOptions{});
    if (!c) {
      std::fprintf(stderr, "bridge dial: %s\n", c.error().c_str());
      std::exit(1);
    }
    return *c;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int portPipe_ = -1;
};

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
