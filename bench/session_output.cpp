// Console output through a session, beside the bare pty and tmux.
//
// The same program output (`seq 1 N`, and coloured log lines) is drained
// three ways: straight from a pty (the floor), through a session (read loop,
// ring, emulator, one subscriber), and through a detached tmux session of the
// same grid when tmux is installed. Prints MB/s for each and the ratios.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/pty.hpp"
#include "platform/shells_exec.hpp"
#include "session/manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Program {
  const char* name;
  std::string script;  // a bash script printing the corpus
  size_t bytes;        // its output size, measured first
};

size_t bareDrain(const std::string& script, double& secs) {
  auto p = platform::Pty::start({"bash", "-c", script}, "", 120, 30, {});
  if (!p) {
    std::fprintf(stderr, "start: %s\n", p.error().c_str());
    std::exit(1);
  }
  char buf[16384];
  size_t total = 0;
  auto t0 = Clock::now();
  while (auto n = (*p)->read(buf, sizeof buf)) total += *n;
  secs = since(t0);
  (*p)->close();
  return total;
}

double sessionDrain(const std::string& script) {
  auto m = session::NewManager();
  m->startConsole = [&](const std::vector<std::string>&, const std::string& dir, int c, int r,
                        const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
    return platform::Pty::start({"bash", "-c", script}, dir, c, r, env);
  };
  auto t0 = Clock::now();
  auto s = m->Create("bash", "bench", "/tmp", "", 120, 30, {});
  if (!s) {
    std::fprintf(stderr, "create: %s\n", s.error().c_str());
    std::exit(1);
  }
  auto sub = (*s)->AttachWithMeta(0, 0, false);
  // A subscriber that keeps up, like an attached client's pump.
  std::thread pump([q = sub.queue] {
    while (q->take(std::chrono::seconds(60))) {}
  });
  while (!(*s)->Archived()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double secs = since(t0);
  pump.join();
  m->Remove((*s)->ID);
  return secs;
}

double tmuxDrain(const std::string& script) {
  std::string sock = "/tmp/bench-tmux-" + std::to_string(::getpid());
  std::string file = sock + ".sh";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fprintf(f, "%s\ntmux -S %s wait-for -S bench-done\n", script.c_str(), sock.c_str());
    std::fclose(f);
  }
  std::string start = "tmux -S " + sock + " new-session -d -x 120 -y 30 'bash " + file + "'";
  auto t0 = Clock::now();
  if (std::system(start.c_str()) != 0) return -1;
  if (std::system(("tmux -S " + sock + " wait-for bench-done").c_str()) != 0) return -1;
  double secs = since(t0);
  std::system(("tmux -S " + sock + " kill-server 2>/dev/null").c_str());
  std::filesystem::remove(file);
  std::filesystem::remove(sock);
  return secs;
}

}  // namespace

int main() {
  bool haveTmux = !platform::findExecutable("tmux").empty();
  // The corpora are files written once and printed with cat, so the program
  // itself is never the limit (seq or a shell loop writing to a terminal
  // flush every line).
  std::string dir = "/tmp/bench-session-output-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string seqFile = dir + "/seq.txt", logFile = dir + "/log.txt";
  std::system(("seq 1 3000000 > " + seqFile).c_str());
  std::system(("for i in $(seq 1 400000); do printf '\\033[32mINFO\\033[0m %6d \\033[1mworker\\033[0m compiled "
               "src/module_%d.cpp in %d ms\\n' $i $((i%97)) $((i%1000)); done > " +
               logFile)
                  .c_str());
  Program programs[] = {
      {"seq 1 3000000", "cat " + seqFile, 0},
      {"coloured log lines", "cat " + logFile, 0},
  };
  std::printf("%-22s %10s %10s %10s %8s %9s\n", "corpus", "pty MB/s", "ours MB/s", "tmux MB/s", "ours/pty",
              "ours/tmux");
  for (auto& p : programs) {
    double bare = 1e30, ours = 1e30, tm = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      double b = 0;
      p.bytes = bareDrain(p.script, b);
      bare = std::min(bare, b);
      ours = std::min(ours, sessionDrain(p.script));
      if (haveTmux) tm = std::min(tm, tmuxDrain(p.script));
    }
    double mb = double(p.bytes) / 1e6;
    std::printf("%-22s %10.1f %10.1f %10s %8.2f %9s\n", p.name, mb / bare, mb / ours,
                haveTmux ? std::to_string(mb / tm).substr(0, 6).c_str() : "n/a", bare / ours,
                haveTmux ? std::to_string(tm / ours).substr(0, 5).c_str() : "n/a");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
