// The chat endpoints through the loopback server, beside the command-line
// tools a user would reach for on the same files:
//   - GET /api/chat?tail=50 and a page before a line on a generated
//     transcript (CHAT_BENCH_INDEX_MB, default 1024) with a warm line index,
//     against `tail -n 200 file | jq -c .` (skipped when jq is missing);
//   - GET /api/chat/sessions with 32 sessions that have no transcript yet
//     (each listing looks for one) and 5,000 files under
//     "~/.claude/projects", against `find ~/.claude/projects -newer <file>`
//     (aim: under 200 ms).
// Everything lives in a temporary home folder, removed at the end.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "chat_transcript_file.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kToken = "bench-owner-token";

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

size_t envMB(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  long n = std::atol(v);
  return n > 0 ? size_t(n) : def;
}

// Must run before any thread starts: the environment of the whole process.
std::string privateState() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "chat-server-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  ::setenv("QUORVEL_BETA_STATE", (dir + "/sessions").c_str(), 1);
  ::setenv("QUORVEL_BETA_DEVICES", (dir + "/devices.json").c_str(), 1);
  ::setenv("QUORVEL_BETA_AUDIT", (dir + "/audit.json").c_str(), 1);
  ::setenv("QUORVEL_BETA_TOKEN", kToken, 1);
  ::unsetenv("QUORVEL_BETA_TOKEN_FILE");
  return dir;
}

bool have(const std::string& tool) {
  util::ProcessOptions o;
  o.argv = {tool, "--version"};
  o.timeout = std::chrono::seconds(5);
  return util::runProcess(o).started;
}

// Runs a peer and answers its time in ms; its output is kept when asked.
double runPeer(const std::vector<std::string>& argv, const std::string& input = "", std::string* out = nullptr) {
  util::ProcessOptions o;
  o.argv = argv;
  o.input = input;
  o.timeout = std::chrono::minutes(2);
  o.outputCap = 64u << 20;
  auto t0 = Clock::now();
  util::ProcessResult r = util::runProcess(o);
  double ms = msSince(t0);
  if (!r.ok()) std::fprintf(stderr, "peer %s failed: %s %s\n", argv[0].c_str(), r.startError.c_str(), r.err.c_str());
  if (out) *out = std::move(r.out);
  return ms;
}

json get(const std::string& url) {
  net::ClientRequest r;
  r.url = url;
  r.headers.set("Authorization", std::string("Bearer ") + kToken);
  r.timeout = std::chrono::seconds(60);
  auto res = net::httpDo(r);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "GET %s failed: %s\n", url.c_str(),
                 res ? (std::to_string(res->status) + " " + res->body).c_str() : res.error().c_str());
    std::exit(1);
  }
  return json::parse(res->body);
}

session::SessionPtr addSession(session::Manager& m, const std::string& id, const std::string& transcript) {
  session::SessionOptions live;
  live.console.bornAt = util::now();
  auto s = std::make_shared<session::Session>(live);
  s->ID = id;
  s->Shell = "bash";
  s->record().update([&](session::RunInfo& rec) {
    rec.harnessId = "claude-code";
    rec.provider = "claude";
    rec.workspace = std::getenv("HOME");
    rec.transcriptPath = transcript;
  });
  if (!m.adopt(s)) {
    std::fprintf(stderr, "adopt %s failed\n", id.c_str());
    std::exit(1);
  }
  return s;
}

void pages(session::Manager& m, const std::string& base, const std::string& home) {
  size_t mb = envMB("CHAT_BENCH_INDEX_MB", 1024);
  std::string dir = home + "/.claude/projects/big";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/big.jsonl";
  auto t0 = Clock::now();
  chat_bench::writeTranscriptFile(path, mb);
  std::printf("generated %zu MB in %.1f s\n", mb, msSince(t0) / 1000);
  addSession(m, "big", path);

  t0 = Clock::now();
  json first = get(base + "/api/chat?id=big&tail=50");  // builds the line index
  int64_t total = first["cursor"].get<int64_t>();
  std::printf("first tail page (index from nothing, %lld lines): %.0f ms\n", (long long)total, msSince(t0));

  std::vector<double> tailT, beforeT;
  size_t tailTurns = 0, beforeTurns = 0;
  const std::string before = base + "/api/chat?id=big&tail=50&before=" + std::to_string(total / 2);
  for (int i = 0; i < 60; ++i) {
    t0 = Clock::now();
    tailTurns = get(base + "/api/chat?id=big&tail=50")["turns"].size();
    double a = msSince(t0);
    t0 = Clock::now();
    beforeTurns = get(before)["turns"].size();
    double b = msSince(t0);
    if (i >= 10) {
      tailT.push_back(a);
      beforeT.push_back(b);
    }
  }
  std::printf("GET /api/chat?tail=50 (%zu turns): p50 %.2f ms p95 %.2f ms\n", tailTurns, percentile(tailT, 0.5),
              percentile(tailT, 0.95));
  std::printf("GET /api/chat?before=%lld&tail=50 (%zu turns): p50 %.2f ms p95 %.2f ms\n", (long long)(total / 2),
              beforeTurns, percentile(beforeT, 0.5), percentile(beforeT, 0.95));
  if (!have("jq") || !have("tail")) {
    std::printf("peer tail | jq skipped: jq or tail not installed\n");
  } else {
    std::vector<double> peer;
    for (int i = 0; i < 30; ++i) {
      std::string out;
      double a = runPeer({"tail", "-n", "200", path}, "", &out);
      double b = runPeer({"jq", "-c", "."}, out);
      if (i >= 5) peer.push_back(a + b);
    }
    double p50 = percentile(peer, 0.5), p95 = percentile(peer, 0.95);
    std::printf("peer tail -n 200 | jq -c .: p50 %.2f ms p95 %.2f ms\n", p50, p95);
    std::printf("ratio ours/peer (aim below 1): tail p50 %.3fx p95 %.3fx, before p50 %.3fx p95 %.3fx\n",
                percentile(tailT, 0.5) / p50, percentile(tailT, 0.95) / p95, percentile(beforeT, 0.5) / p50,
                percentile(beforeT, 0.95) / p95);
  }
  for (const auto& s : m.List()) m.Remove(s->ID);
  std::filesystem::remove_all(dir);
}

void sessions(session::Manager& m, const std::string& base, const std::string& home) {
  // 5,000 transcripts in 50 project folders, all older than the sessions,
  // so no session adopts one and every listing looks again. The first folder
  // is the one the sessions' working folder (the home folder) names, the only
  // one a session looks in.
  std::string projects = home + "/.claude/projects";
  std::string own = home;
  for (char& c : own)
    if (!std::isalnum((unsigned char)c)) c = '-';
  std::string line = R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})";
  for (int p = 0; p < 50; ++p) {
    std::string dir = projects + "/" + (p == 0 ? own : "proj" + std::to_string(p));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 100; ++i) std::ofstream(dir + "/" + std::to_string(i) + ".jsonl") << line << "\n";
  }
  std::string ref = home + "/reference";
  std::ofstream(ref) << "x\n";
  ::sleep(1);  // the sessions start after every file was written
  for (int i = 0; i < 32; ++i) addSession(m, "s" + std::to_string(i), "");

  std::vector<double> ours;
  size_t cards = 0;
  for (int i = 0; i < 40; ++i) {
    auto t0 = Clock::now();
    cards = get(base + "/api/chat/sessions")["sessions"].size();
    if (i >= 5) ours.push_back(msSince(t0));
  }
  std::printf(
      "GET /api/chat/sessions (%zu cards, 32 unadopted, 5000 files): p50 %.2f ms p95 %.2f ms (aim: under "
      "200 ms)\n",
      cards, percentile(ours, 0.5), percentile(ours, 0.95));
  if (!have("find")) {
    std::printf("peer find skipped: not installed\n");
  } else {
    std::vector<double> peer;
    for (int i = 0; i < 25; ++i) {
      double t = runPeer({"find", projects, "-newer", ref});
      if (i >= 5) peer.push_back(t);
    }
    double p50 = percentile(peer, 0.5), p95 = percentile(peer, 0.95);
    std::printf("peer find ~/.claude/projects -newer <file>: p50 %.2f ms p95 %.2f ms\n", p50, p95);
    std::printf("ratio ours/peer: p50 %.2fx p95 %.2fx\n", percentile(ours, 0.5) / p50, percentile(ours, 0.95) / p95);
  }
  for (const auto& s : m.List()) m.Remove(s->ID);
}

}  // namespace

int main() {
  std::string dir = privateState();
  std::string home = std::string(std::getenv("HOME"));
  auto m = session::NewManager();
  auto mux = api::routes(*m);
  auto s = net::Server::start("127.0.0.1:0", mux.handler());
  if (!s) {
    std::fprintf(stderr, "server: %s\n", s.error().c_str());
    return 1;
  }
  auto server = std::move(*s);
  const std::string base = "http://" + server->addr();
  pages(*m, base, home);
  sessions(*m, base, home);
  server->stop();
  std::filesystem::remove_all(dir);
  return 0;
}
