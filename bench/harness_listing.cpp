// GET /api/harnesses beside GET /health on the same loopback server, with
// the fake tools on the PATH and 1,000 command files in ~/.claude/commands.
//
// First one cold listing whose sign-in checks all sleep past their limits
// (it must end within 1.2 + 2.5 + 1.8 s plus 0.5 s), then warm listings.
// Prints p50 and p95 of each and the ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "harness/health.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "session/manager.hpp"
#include "util/env.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Set as the server's token in the environment and sent by `get`, so both sides agree through this
// one constant.
constexpr const char* kToken = "bench-owner-token";
constexpr int kWarmup = 20;
constexpr int kRounds = 300;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes `p` as a fraction from 0 to 1 and picks the nearest rank without interpolating. For 300
// values, p 0.95 gives 0.95 * 299 + 0.5 = 284.55, so index 284. The vector is a copy, so the
// caller's order is kept.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// Must run before any thread starts: the environment of the whole process.
std::string privateState() {
  char tmpl[] = "/tmp/harness-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  const std::string kit = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fakecli";
  // `bin` goes first on the PATH set below, so these fakes win over real tools of the same name
  // installed on the machine.
  for (const char* t : {"fakecli.sh", "claude", "codex", "gemini", "agy", "grok", "droid", "openclaw", "opencode",
                        "cursor-agent", "hermes", "pi", "ollama"})
    std::filesystem::create_symlink(kit + "/" + t, bin + "/" + t);
  std::string home = dir + "/home";
  std::filesystem::create_directories(home + "/.claude/commands");
  for (int i = 0; i < 1000; ++i)
    std::ofstream(home + "/.claude/commands/cmd" + std::to_string(i) + ".md")
        << "---\ndescription: command " << i << "\n---\nDo the thing.\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  ::setenv("QUORVEL_BETA_DEVICES", (dir + "/devices.json").c_str(), 1);
  ::setenv("QUORVEL_BETA_AUDIT", (dir + "/audit.json").c_str(), 1);
  ::setenv("QUORVEL_BETA_TOKEN", kToken, 1);
  ::unsetenv("QUORVEL_BETA_TOKEN_FILE");
  ::setenv("PATH", (bin + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKECLI_CODEX_LOGIN_STATUS_EXIT", "0", 1);
  ::setenv("FAKECLI_OPENCLAW_MODELS_STATUS_EXIT", "2", 1);
  ::setenv("FAKECLI_CURSOR_AGENT_STATUS_OUT", "Logged in", 1);
  ::setenv("FAKECLI_GEMINI_LIST_SESSIONS_EXIT", "0", 1);
  // The caller owns the folder and removes it once the server has stopped.
  return dir;
}

// Ends the whole program on a transport error or any status but 200, so the timings hold
// successful replies alone. The 20 s timeout is far above the 6 s limit, so a listing that is too
// slow is still measured and not cut off.
net::ClientResponse get(const std::string& url) {
  net::ClientRequest r;
  r.url = url;
  r.headers.set("Authorization", std::string("Bearer ") + kToken);
  r.timeout = std::chrono::seconds(20);
  auto res = net::httpDo(r);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "GET %s failed: %s\n", url.c_str(),
                 res ? std::to_string(res->status).c_str() : res.error().c_str());
    std::exit(1);
  }
  return *res;
}

}  // namespace

int main() {
  // Comes first so that the manager, the routes and the server are all created with the private
  // HOME, state folder and PATH in place.
  std::string dir = privateState();
  auto m = session::NewManager();
  auto mux = api::routes(*m);
  auto s = net::Server::start("127.0.0.1:0", mux.handler());
  if (!s) {
    std::fprintf(stderr, "server: %s\n", s.error().c_str());
    return 1;
  }
  auto server = std::move(*s);
  const std::string base = "http://" + server->addr();

  // Cold: every synchronous sign-in check runs into its limit.
  double cold = 0;
  {
    // Each sleep of 10 s is longer than the whole limit of 6 s, so a listing that waited for even
    // one check to finish would fail the bench. The overrides reach the server because it runs in
    // this process, and they end with this block, before the warm rounds.
    env::ScopedOverride a("FAKECLI_CODEX_LOGIN_STATUS_SLEEP", "10");
    env::ScopedOverride b("FAKECLI_OPENCLAW_MODELS_STATUS_SLEEP", "10");
    env::ScopedOverride c("FAKECLI_CURSOR_AGENT_STATUS_SLEEP", "10");
    env::ScopedOverride d("FAKECLI_GEMINI_LIST_SESSIONS_SLEEP", "10");
    auto t0 = Clock::now();
    get(base + "/api/harnesses");
    cold = msSince(t0);
  }
  // Must follow the block above: the outcome of checks that ran out of time should not carry over
  // into the warm rounds.
  harness::resetAuthCachesForTest();

  std::vector<double> list, health;
  size_t bytes = 0;
  // The two requests alternate within a round, so a change in the machine's load touches both
  // series alike. Of 320 rounds the first 20 are dropped, which leaves 300 samples for each.
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto t0 = Clock::now();
    bytes = get(base + "/api/harnesses").body.size();
    double a = msSince(t0);
    t0 = Clock::now();
    get(base + "/health");
    double b = msSince(t0);
    if (i >= kWarmup) {
      list.push_back(a);
      health.push_back(b);
    }
  }
  // The server stops before its state folder is removed, so it is not serving from files that are
  // vanishing.
  server->stop();
  std::filesystem::remove_all(dir);

  double l50 = percentile(list, 0.50), l95 = percentile(list, 0.95);
  double h50 = percentile(health, 0.50), h95 = percentile(health, 0.95);
  std::printf("cold listing, checks past their limits: %.0f ms (limit 6000 ms)\n", cold);
  std::printf("warm GET /api/harnesses (%zu bytes): p50 %.2f ms, p95 %.2f ms (aim: p95 under 50 ms)\n", bytes, l50,
              l95);
  std::printf("warm GET /health: p50 %.2f ms, p95 %.2f ms\n", h50, h95);
  std::printf("ratio harnesses/health: p50 %.1fx, p95 %.1fx\n", l50 / h50, l95 / h95);
  // The exit code judges the cold listing alone, against 1.2 + 2.5 + 1.8 + 0.5 = 6.0 s; the warm
  // p95 aim is printed but does not fail the run.
  return cold <= 6000 ? 0 : 1;
}
