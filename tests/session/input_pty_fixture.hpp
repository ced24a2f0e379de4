#pragma once
// Helpers of the session input tests: a manager whose consoles run the
// scripted fake harness (or a real shell), and polling waits with deadlines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "util/strings.hpp"

namespace inputtest {

using namespace std::chrono_literals;

inline std::string fakeHarnessPath() { return std::string(AGENT_SOURCE_DIR) + "/tests/session/input_fake_harness.sh"; }

// Polls `cond` every 10 ms until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A fresh temporary file path (removed by the destructor).
struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/input-test-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string read() const {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

// Starts the fake harness in `mode` as every console of the manager, logging
// to `log`. `starts` counts the consoles started.
inline void useFakeHarness(session::Manager& m, std::string mode, std::string log, std::atomic<int>* starts = nullptr) {
  m.startConsole = [mode, log, starts](const std::vector<std::string>&, const std::string& dir, int c, int r,
                                       const std::vector<std::string>& env) {
    if (starts) starts->fetch_add(1);
    std::vector<std::string> e = env;
    e.push_back("FAKE_LOG=" + log);
    return platform::Pty::start({"bash", fakeHarnessPath(), mode}, dir, c, r, e);
  };
}

// Drains an output queue into `out` until `cond(out)` holds or `limit` passes.
inline bool readUntil(session::OutputQueue& q, std::string& out, const std::function<bool(const std::string&)>& cond,
                      std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond(out)) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    auto c = q.take(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (c) out += **c;
    else if (q.closed()) return cond(out);
  }
  return true;
}

// Creates a session and waits until its fake harness is ready for input.
inline session::SessionPtr createReady(session::Manager& m, const std::string& shell = "cmd") {
  auto s = m.Create(shell, "t", "", "", 80, 24);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  if (!s) return nullptr;
  auto att = (*s)->AttachWithMeta(0, 0, false);
  std::string out = att.replay;
  EXPECT_TRUE(readUntil(*att.queue, out,
                        [](const std::string& o) { return o.find("fake harness ready") != std::string::npos; }));
  (*s)->Detach(att.queue);
  return *s;
}

// The "line" entries of the fake harness log: (first byte, Enter) in
// seconds, and the byte count.
struct LoggedLine {
  double first = 0;
  double enter = 0;
  int bytes = 0;
  std::string text;  // runs of blanks read as one
};
inline std::vector<LoggedLine> loggedLines(const std::string& log) {
  std::vector<LoggedLine> out;
  for (const auto& l : util::split(log, "\n")) {
    auto f = util::fields(l);
    if (f.size() < 4 || f[0] != "line") continue;
    LoggedLine ll{std::stod(f[1]), std::stod(f[2]), std::stoi(f[3]), ""};
    ll.text = util::join(std::vector<std::string>(f.begin() + 4, f.end()), " ");
    out.push_back(ll);
  }
  return out;
}

}  // namespace inputtest
