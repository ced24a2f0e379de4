// What idle sessions cost: the agent (the real binary, serving in-process
// sessions) with ten idle Codex runs of the fake codex, then with ten idle
// bash sessions, measured as the agent's own CPU time (user + system, from
// /proc/<pid>/stat) over a window, in percent of one core. Beside it, in the
// same run, the peer: one walk of the whole process table with names (what
// the Codex guard did every tick), scaled to ten sessions at two ticks a
// second. The goal is under 0.5% of a core for the ten sessions together.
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

#include "net/http_client.hpp"
#include "platform/process_tree.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kToken = "bench-owner-token";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, (sockaddr*)&a, &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// user + system ticks of `pid`.
long long cpuTicks(pid_t pid) {
  auto stat = util::readFile("/proc/" + std::to_string(pid) + "/stat", 8192);
  if (!stat) return -1;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  auto fields = util::split(stat->substr(close + 2), " ");
  // After ")": state is field 3, so utime (14) and stime (15) are at 11, 12.
  if (fields.size() < 13) return -1;
  return util::parseInt(fields[11]).value_or(0) + util::parseInt(fields[12]).value_or(0);
}

double percentOfCore(pid_t pid, std::chrono::seconds window) {
  long long t0 = cpuTicks(pid);
  auto w0 = Clock::now();
  std::this_thread::sleep_for(window);
  long long t1 = cpuTicks(pid);
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  return 100.0 * double(t1 - t0) / double(::sysconf(_SC_CLK_TCK)) / wall;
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
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir + "/agent.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, AGENT_BIN, &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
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

// Ten sessions made by `body` at `route`, then a settle, then the window.
double idleRow(const std::string& label, const std::string& route, const std::string& body,
               std::chrono::seconds window) {
  char tmpl[] = "/tmp/bench-idle-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/.codex");
  std::ofstream(dir + "/.codex/auth.json") << "{}";
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  double pct = -1;
  {
    Agent agent(dir, addr);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      auto r = net::httpGet("http://" + addr + "/health", 500ms);
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) {
      std::printf("%-34s agent did not start: %s\n", label.c_str(),
                  util::readFile(dir + "/agent.out").value_or("").c_str());
    } else {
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
      for (pid_t p : platform::descendantsOf(agent.pid())) {
        auto comm = util::readFile("/proc/" + std::to_string(p) + "/comm", 256).value_or("");
        if (util::trimSpace(comm) == "codex") ++codex;
      }
      pct = percentOfCore(agent.pid(), window);
      std::printf("%-34s %2d sessions %2d codex  %6.3f%% of a core\n", label.c_str(), made, codex, pct);
    }
  }
  std::filesystem::remove_all(dir);
  return pct;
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
