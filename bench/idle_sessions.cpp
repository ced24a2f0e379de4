// What idle sessions cost: the agent (the real binary, serving in-process
// sessions) with ten idle Codex runs of the fake codex, then with ten idle
// bash sessions, measured as the agent's own CPU time (every thread's time
// on a CPU, from its schedstat) over a window, in percent of one core.
// Beside it, in the same run, the peer: one walk of the whole process table
// with names (what the Codex guard did every tick), scaled to ten sessions
// at two ticks a second. The goal is under 0.5% of a core for the ten
// sessions together.
//
// Then ten sessions of a TUI that redraws a status line of about 150 bytes
// with a spinner ten times a second (as a coding CLI does while it works),
// in the agent and, over the same window, in tmux (ten windows of one tmux
// server, no client attached): each one's CPU, and its thread wake-ups per
// frame (context switches). The goal is at most tmux's CPU.
//
// Usage: bench_idle_sessions [window seconds, default 20]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attach_support.hpp"
#include "net/http_client.hpp"
#include "platform/process_tree.hpp"
#include "re2/re2.h"
#include "spawn_logged.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kToken = "bench-owner-token";

// The address the agent bound, from its banner in `outPath` ("" when none
// came within the limit).
std::string bannerAddr(const std::string& outPath) {
  static const RE2 banner("QUORVEL Beta ptyd serving on (\\S+)");
  std::string addr;
  for (int i = 0; i < 400; ++i) {
    if (RE2::PartialMatch(util::readFile(outPath).value_or(""), banner, &addr)) return addr;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// Nanoseconds on a CPU of every thread of `pid`, from each thread's
// schedstat: /proc/<pid>/stat counts in clock ticks (10 ms), too coarse for
// an idle host, where a 20 s window holds a handful of ticks.
long long cpuNanos(pid_t pid) {
  long long n = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto stat = util::readFile(t.path().string() + "/schedstat", 256).value_or("");
    n += util::parseInt(stat.substr(0, stat.find(' '))).value_or(0);
  }
  return n;
}

double percentOfCore(pid_t pid, std::chrono::seconds window) {
  long long t0 = cpuNanos(pid);
  auto w0 = Clock::now();
  std::this_thread::sleep_for(window);
  long long t1 = cpuNanos(pid);
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  return 100.0 * double(t1 - t0) / 1e9 / wall;
}

class Agent {
 public:
  Agent(const std::string& dir, const std::string& addr) {
    std::vector<std::string> env = {"HOME=" + dir,
                                    "XDG_STATE_HOME=" + dir + "/state",
                                    "PATH=" + std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fakecli:/usr/bin:/bin",
                                    "SHELL=/bin/bash",
                                    "LANG=C.UTF-8",
                                    std::string("QUORVEL_BETA_TOKEN=") + kToken,
                                    "QUORVEL_BETA_LAN_OFF=1",
                                    "QUORVEL_BETA_SESSIOND=off",
                                    "FAKECLI_CODEX_INTERACTIVE=1"};
    std::vector<std::string> args = {AGENT_BIN, "serve", "--addr", addr};
    pid_ = bench::spawnLogged(args, env, dir + "/agent.out");
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

util::Result<net::ClientResponse> post(const std::string& url, const std::string& body) {
  net::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers.set("Authorization", std::string("Bearer ") + kToken);
  r.headers.set("Content-Type", "application/json");
  r.timeout = 20s;
  return net::httpDo(r);
}

// A fresh state folder with an agent serving from it on a port of its
// own choosing; `run` gets the agent's address and pid once it answers.
// The folder goes afterwards.
template <class Fn>
void withAgent(const std::string& label, Fn run) {
  char tmpl[] = "/tmp/bench-idle-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/.codex");
  std::ofstream(dir + "/.codex/auth.json") << "{}";
  {
    Agent agent(dir, "127.0.0.1:0");
    std::string addr = bannerAddr(dir + "/agent.out");
    bool up = false;
    for (int i = 0; i < 200 && !up && !addr.empty(); ++i) {
      auto r = net::httpGet("http://" + addr + "/health", 500ms);
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) {
      std::printf("%-34s agent did not start: %s\n", label.c_str(),
                  util::readFile(dir + "/agent.out").value_or("").c_str());
    } else {
      run(dir, addr, agent.pid());
    }
  }
  std::filesystem::remove_all(dir);
}

// Ten sessions made by `body` at `route`, then a settle, then the window.
double idleRow(const std::string& label, const std::string& route, const std::string& body,
               std::chrono::seconds window) {
  double pct = -1;
  withAgent(label, [&](const std::string&, const std::string& addr, pid_t pid) {
    int made = 0;
    for (int i = 0; i < 10; ++i) {
      auto r = post("http://" + addr + route, body);
      if (r && r->status == 200) ++made;
      else std::printf("  create: %d %s\n", r ? r->status : 0, r ? r->body.c_str() : r.error().c_str());
    }
    // Launch, the ready wait (up to 12 s) and the transcript capture (15 s)
    // are over first: what is measured is the cost of staying idle.
    std::this_thread::sleep_for(17s);
    int codex = 0;
    for (pid_t p : platform::descendantsOf(pid)) {
      auto comm = util::readFile("/proc/" + std::to_string(p) + "/comm", 256).value_or("");
      if (util::trimSpace(comm) == "codex") ++codex;
    }
    pct = percentOfCore(pid, window);
    std::printf("%-34s %2d sessions %2d codex  %6.3f%% of a core\n", label.c_str(), made, codex, pct);
  });
  return pct;
}

// The status line of a TUI at work: about 150 bytes redrawn in place with
// the next spinner frame ten times a second (a read that times out on a
// pipe nobody writes is the sleep, without a fork per frame).
const char* kSpinner =
    "exec 9<> <(:); f=(⠋ ⠙ ⠹ ⠸ ⠼ ⠴ ⠦ ⠧ ⠇ ⠏); i=0; "
    "while :; do printf '\\r\\033[2K\\033[36m%s\\033[0m \\033[1mWorking\\033[0m (%ds \\342\\200\\242 esc to "
    "interrupt) \\033[2m%s\\033[0m' \"${f[i%10]}\" $((i/10)) 'Reading src/session/session_reader.cpp and "
    "planning the next edit'; i=$((i+1)); read -t 0.1 -u 9; done";

// Voluntary and involuntary context switches of every thread of `pid`.
long long contextSwitches(pid_t pid) {
  long long n = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto status = util::readFile(t.path().string() + "/status", 8192).value_or("");
    for (auto line : util::split(status, "\n")) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += util::parseInt(util::trimSpace(line.substr(line.find(':') + 1))).value_or(0);
    }
  }
  return n;
}

// Ten spinners in the agent and ten in one tmux server at once, both
// measured over the same window.
void spinnerRow(std::chrono::seconds window) {
  withAgent("ten TUI spinners", [&](const std::string& dir, const std::string& addr, pid_t pid) {
    const std::string script = dir + "/spin.sh";
    std::ofstream(script) << kSpinner << "\n";
    int made = 0;
    for (int i = 0; i < 10; ++i) {
      auto r = post("http://" + addr + "/api/sessions", R"({"Shell":"bash","Title":"spin"})");
      std::string id = r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false).value("id", "") : "";
      if (id.empty()) continue;
      auto sent = post("http://" + addr + "/api/sessions/send?id=" + id,
                       nlohmann::json{{"Text", "exec bash " + script}}.dump());
      if (sent && sent->status == 200) ++made;
    }
    const bool haveTmux = std::system("command -v tmux >/dev/null 2>&1") == 0;
    const std::string sock = "agent-bench-idle-" + std::to_string(::getpid());
    auto tmux = [&](const std::string& args) { return "tmux -L " + sock + " -f /dev/null " + args; };
    pid_t tp = 0;
    if (haveTmux && std::system(tmux("new-session -d -x 120 -y 30 'bash " + script + "'").c_str()) == 0) {
      for (int i = 1; i < 10; ++i) (void)std::system(tmux("new-window -d 'bash " + script + "'").c_str());
      if (FILE* p = ::popen(tmux("display -p '#{pid}'").c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, p)) tp = pid_t(std::atoi(line));
        ::pclose(p);
      }
    }
    std::this_thread::sleep_for(3s);
    const long long o0 = cpuNanos(pid), os0 = contextSwitches(pid);
    const long long t0 = tp > 0 ? cpuNanos(tp) : 0, ts0 = tp > 0 ? contextSwitches(tp) : 0;
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double frames = 10 * 10 * wall;
    const double ours = 100.0 * double(cpuNanos(pid) - o0) / 1e9 / wall;
    const double oursSw = double(contextSwitches(pid) - os0) / frames;
    std::printf("ten TUI spinners (150 B at 10 Hz), %2d sessions: ours %6.3f%% of a core, %.2f wake-ups a frame\n",
                made, ours, oursSw);
    if (tp > 0) {
      const double theirs = 100.0 * double(cpuNanos(tp) - t0) / 1e9 / wall;
      const double theirSw = double(contextSwitches(tp) - ts0) / frames;
      std::printf(
          "  tmux, same ten spinners, same window: %6.3f%% of a core, %.2f wake-ups a frame -> ours : tmux %.2fx "
          "(aim: at most 1x)  [load %s]\n",
          theirs, theirSw, theirs > 0 ? ours / theirs : 0.0, attach_bench::loadAverage().c_str());
    } else {
      std::printf("  tmux not available  [load %s]\n", attach_bench::loadAverage().c_str());
    }
    if (haveTmux) (void)std::system(tmux("kill-server 2>/dev/null").c_str());
  });
}

// The old guard's tick: the whole process table with names, then the test.
double wholeTableWalkMs() {
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    auto table = platform::listProcesses(true);
    (void)platform::hasDescendantImageIn(table, ::getpid(), "codex");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double treeWalkMs() {
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    (void)platform::findDescendantImage(::getpid(), "codex");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window(argc > 1 ? std::atoi(argv[1]) : 20);
  ::signal(SIGPIPE, SIG_IGN);
  double codex = idleRow("ten idle codex runs", "/api/agents/runs", R"({"harness_id":"codex","confirm":true})", window);
  double bash = idleRow("ten idle bash sessions", "/api/sessions", R"({"Shell":"bash","Title":"idle"})", window);
  spinnerRow(window);
  double whole = wholeTableWalkMs();
  double tree = treeWalkMs();
  size_t procs = platform::listProcesses(false).size();
  // Ten sessions, two ticks a second, as a share of one core.
  double wholePct = whole * 20 / 10.0, treePct = tree * 20 / 10.0;
  std::printf("peer: whole-table walk per tick %.3f ms (%zu processes) = %.3f%% of a core for ten guards\n", whole,
              procs, wholePct);
  std::printf("tree walk per tick while codex is missing %.3f ms = %.3f%% for ten guards\n", tree, treePct);
  if (codex >= 0) std::printf("ten idle codex sessions: %.3f%% of a core (goal < 0.5%%)\n", codex);
  if (bash >= 0) std::printf("ten idle bash sessions: %.3f%% of a core (goal < 0.5%%)\n", bash);
  return 0;
}
