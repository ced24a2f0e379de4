// Values nested far beyond any real document, fed through every door of the
// real binary that reads JSON: each route that takes a JSON body (200,000
// levels, or as deep as the route's body cap lets a value be), each JSON
// file the agent reads, the stdio bridge and the diagnostics command. The
// process answers with the door's usual error and keeps serving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

using namespace roles_e2e;

// One level costs two bytes, an opening and a closing bracket, so a full-depth value is 400,000
// bytes long.
constexpr int kLevels = 200000;

// nested(3) gives "[[[]]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The deepest value that keeps `prefix` + value + `suffix` within `cap`
// bytes (200,000 levels at most).
std::string nestedWithin(size_t cap, const std::string& prefix, const std::string& suffix) {
  // The sizes are unsigned, so cap must not be smaller than prefix and suffix together. With a cap
  // of 4096, a prefix of 5 bytes and a suffix of 1, room is 4090, which gives 2045 levels and a
  // body of exactly 4096 bytes. An odd room leaves one byte unused.
  size_t room = cap - prefix.size() - suffix.size();
  return prefix + nested(int(std::min<size_t>(kLevels, room / 2))) + suffix;
}

// Holds one agent with its own home and the helpers to talk to it. Nothing runs until a test calls
// start(), so a test can first lay out the files the agent is to find.
class DeepJsonE2E : public ::testing::Test {
 protected:
  // Lies below the XDG_STATE_HOME that env() hands to the agent; the two must change together.
  std::string state() { return dir_.path() + "/state/tarvik"; }
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"HOME=" + dir_.path(),
                                  "XDG_STATE_HOME=" + dir_.path() + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=owner-secret",
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=off"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // The address is known only after the agent has printed it, and the health check needs that
  // address, so the order is fixed. Returning from here means the agent answers requests.
  void start(std::vector<std::string> extraEnv = {}) {
    agent_ = std::make_unique<Child>(std::vector<std::string>{"serve", "--addr", loopback(0)}, env(extraEnv),
                                     dir_.path() + "/agent.out");
    addr_ = bannerAddr(dir_.path() + "/agent.out");
    ASSERT_NE(addr_, "") << log();
    ASSERT_TRUE(waitFor([&] { return healthy(); })) << log();
  }
  // Drops the agent while dir_, which holds its home and log, still exists.
  void TearDown() override { agent_.reset(); }

  std::string log() { return util::readFile(dir_.path() + "/agent.out").value_or(""); }
  bool healthy() {
    auto r = net::httpGet("http://" + addr_ + "/health", std::chrono::seconds(2));
    return r && r->status == 200;
  }
  // The result is an error only when no answer came back; a refusal such as 400 is still a
  // response, so tests check the two separately. The time limit turns a hanging route into a
  // failure.
  util::Result<net::ClientResponse> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + path;
    req.headers.set("Authorization", "Bearer owner-secret");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.timeout = std::chrono::seconds(20);
    return net::httpDo(req);
  }
  // The process is still there and serving.
  void expectAlive(const std::string& what) {
    // A crash shows in the pid; a process that lives but no longer answers shows in the health
    // check.
    EXPECT_TRUE(pidAlive(agent_->pid())) << what << "\n" << log();
    EXPECT_TRUE(healthy()) << what;
  }
  // Runs the agent with `args` and `input` on its standard input; the exit
  // status (or -signal) and what it wrote.
  std::pair<int, std::string> runAgent(const std::vector<std::string>& args, const std::string& input,
                                       std::vector<std::string> extraEnv) {
    // Files instead of pipes: the input can exceed 800,000 bytes, and with pipes parent and child
    // could each block while waiting for the other to read.
    std::string in = dir_.path() + "/cmd.in", out = dir_.path() + "/cmd.out";
    EXPECT_TRUE(util::writeFileAtomic(in, input));
    std::vector<std::string> argv = {AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env(extraEnv);
    // These are pointers into the strings of argv and e, so neither vector may change from here
    // until the spawn is done.
    std::vector<char*> a, ev;
    for (auto& s : argv) a.push_back(s.data());
    // posix_spawn takes no length; the null pointer ends the list.
    a.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the opening of descriptor 1, so that errors land in the same output file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, AGENT_BIN, &fa, nullptr, a.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // -1000 for a failed start and -1001 for a timeout cannot be mistaken for an exit status (0 to
    // 255) or a negated signal number.
    if (rc != 0) return {-1000, ""};
    int st = 0;
    // WNOHANG makes each try return at once, so waitFor can keep its 30-second limit. The
    // successful call also collects the child and fills st.
    bool done = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(30));
    if (!done) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      // The child was killed and then waited for, so no zombie remains, and what it wrote until
      // then is still returned.
      return {-1001, util::readFile(out).value_or("")};
    }
    // Exit status 2 gives 2, and death by SIGKILL gives -9.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), util::readFile(out).value_or("")};
  }

  TempDir dir_;
  std::string addr_;
  // A pointer, because the agent starts later than the fixture and only with the environment a
  // test chooses.
  std::unique_ptr<Child> agent_;
};

TEST_F(DeepJsonE2E, EveryJsonBodyRouteRefusesAndLives) {
  start();
  struct Case {
    std::string method, path;
    size_t cap;  // the route's body cap
    // Together they form a well-formed object around the deep value, so it is not a syntax error
    // that gets the body refused.
    std::string prefix, suffix;
    int status;
    std::string body;  // a part of the answer
  };
  const std::string rpc = R"({"jsonrpc":"2.0","method":"tools/list","id":)";
  const std::string toolCall = R"({"jsonrpc":"2.0","method":"tools/call","id":1,"params":)";
  std::vector<Case> cases = {
      {"POST", "/mcp", 262144, rpc, "}", 400, R"("code":-32600)"},
      {"POST", "/mcp", 262144, toolCall, "}", 400, R"("code":-32600)"},
      {"POST", "/api/diag", 65536, R"({"source":"web","data":{"x":)", "}}", 400, "bad json"},
      {"POST", "/api/hook", 65536, R"({"type":"info","x":)", "}", 400, "bad request"},
      {"POST", "/api/sessions", 65536, R"({"Shell":"bash","x":)", "}", 400, "bad request"},
      {"POST", "/api/harnesses/install", 65536, R"({"id":"x","x":)", "}", 400, ""},
      {"POST", "/api/agents/runs", 73728, R"({"harness_id":"x","x":)", "}", 400, ""},
      {"POST", "/api/files/grants", 131072, R"({"path":"x","x":)", "}", 400, ""},
      {"POST", "/api/v1/git/actions/preview", 32768, R"({"repo":"x","x":)", "}", 400, ""},
      {"POST", "/api/v1/fabric/tasks/complete", 524288, R"({"task_id":"x","result":)", "}", 400, ""},
      {"POST", "/api/v1/fabric/apps", 65536, R"({"app_id":"x","x":)", "}", 400, ""},
      {"POST", "/api/chat/x/messages", 16384, R"({"text":"x","x":)", "}", 400, ""},
      {"POST", "/api/resume-shell", 4096, R"({"x":)", "}", 400, ""},
      {"POST", "/api/fleet/broadcast", 4096, R"({"x":)", "}", 400, ""},
      {"POST", "/api/adbport", 4096, R"({"x":)", "}", 400, ""},
      // A sample that cannot be read is no sample; the answer is the same.
      {"POST", "/api/relay/sample", 4096, R"({"x":)", "}", 200, R"("ok":true)"},
  };
  for (const auto& c : cases) {
    // Small caps decide the depth, so 4096 bytes allow about 2,000 levels, while the route with
    // 524288 gets all 200,000.
    std::string body = nestedWithin(c.cap, c.prefix, c.suffix);
    std::string what = c.method + " " + c.path + " (" + std::to_string(body.size()) + " bytes)";
    // Over the cap, a route could refuse the body for its size and the depth would go untested.
    ASSERT_LE(body.size(), c.cap) << what;
    // The other side of the same guard: the body must come within 64 bytes of the cap, or of
    // 400,000 where the cap is larger, so a wrong prefix or cap cannot quietly make the test
    // shallow.
    ASSERT_GE(body.size(), std::min<size_t>(c.cap, 2 * kLevels) - 64) << what;
    auto r = call(c.method, c.path, body);
    ASSERT_TRUE(r) << what << ": " << r.error() << "\n" << log();
    EXPECT_EQ(r->status, c.status) << what << ": " << r->body;
    EXPECT_NE(r->body.find(c.body), std::string::npos) << what << ": " << r->body;
    // Asked after each route, so the message names the one that brought the agent down.
    expectAlive(what);
  }
}

TEST_F(DeepJsonE2E, DiagCommandReadsTheReportsThatWereKept) {
  start();
  // A report at the deepest level that is accepted is kept and shown; one
  // nested a level deeper (or 32,000 deeper) is refused at the door.
  std::string ok = R"({"source":"web","data":{"x":)" + nested(util::kJsonMaxDepth - 2) + "}}";
  auto r = call("POST", "/api/diag", ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The two objects around the value count as levels too: kJsonMaxDepth - 2 arrays inside them
  // reach the limit exactly, and the one added here goes past it.
  std::string over = R"({"source":"web","data":{"x":)" + nested(util::kJsonMaxDepth - 1) + "}}";
  r = call("POST", "/api/diag", over);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  // The command runs as a second process and is given the running agent's address. "web" is the
  // source of the report accepted above, so finding it shows that the command could read that
  // report back.
  auto [rc, out] = runAgent({"diag"}, "", {"QUORVEL_BETA_HOOK_URL=http://" + addr_});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("web"), std::string::npos) << out;
  expectAlive("diag");
}

TEST_F(DeepJsonE2E, StdioBridgePassesDeepLinesOnAndGoesOn) {
  start();
  // The bridge takes one request per line, so each ends in a newline. The first is deep in its id
  // and the second in its params, two different members of the request.
  std::string deepId = R"({"jsonrpc":"2.0","method":"tools/list","id":)" + nested(kLevels) + "}\n";
  std::string deepParams = R"({"jsonrpc":"2.0","method":"tools/call","id":2,"params":)" + nested(kLevels) + "}\n";
  std::string fine = R"({"jsonrpc":"2.0","method":"tools/list","id":7})"
                     "\n";
  auto [rc, out] = runAgent({"mcp-stdio"}, deepId + deepParams + fine, {"TARVIK_MCP_BACKEND=" + addr_});
  EXPECT_EQ(rc, 0) << out;
  // Both deep lines reach the agent, which refuses them as it does over
  // HTTP; the last line is answered as usual.
  auto lines = util::split(util::trimSpace(out), "\n");
  // Three requests must give three answers, one per line and in the order sent; a dropped or split
  // answer would shift the checks below.
  ASSERT_EQ(lines.size(), 3u) << out;
  for (int i = 0; i < 2; ++i) {
    auto refused = util::jsonRead(lines[i]);
    ASSERT_TRUE(refused) << lines[i];
    EXPECT_EQ((*refused)["error"]["code"], -32600) << lines[i];
  }
  auto listed = util::jsonRead(lines[2]);
  ASSERT_TRUE(listed) << lines[2];
  // The id ties this answer to the third request, so the bridge was still working after both
  // refusals.
  EXPECT_EQ((*listed)["id"], 7);
  EXPECT_TRUE((*listed)["result"].contains("tools")) << lines[2];
  expectAlive("mcp-stdio");
}

TEST_F(DeepJsonE2E, DeepFilesAreIgnoredAndTheUsageAnswers) {
  std::string deep = nested(kLevels);
  // Both files are written before start(), so they are in place whether the agent reads them at
  // startup or at the first request.
  ASSERT_TRUE(util::writeFileAtomic(dir_.path() + "/deep-pricing.json", deep));
  std::filesystem::create_directories(state());
  ASSERT_TRUE(util::writeFileAtomic(state() + "/quota_claude.json", R"({"provider":"claude","x":)" + deep + "}"));
  start({"QUORVEL_BETA_PRICING=" + dir_.path() + "/deep-pricing.json"});
  // Two rounds, because the answer changes: the first has no prices, the second has them.
  for (int i = 0; i < 2; ++i) {
    auto r = call("GET", "/api/usage");
    ASSERT_TRUE(r) << r.error() << "\n" << log();
    EXPECT_EQ(r->status, 200) << r->body;
    auto doc = util::jsonRead(r->body);
    ASSERT_TRUE(doc) << r->body.substr(0, 200);
    // A price file that cannot be read leaves every cost unknown for the
    // request that read it; the embedded table stands in after that.
    if (i == 0) EXPECT_TRUE((*doc)["pricing"].is_null()) << r->body.substr(0, 300);
    else EXPECT_TRUE((*doc)["pricing"].is_object()) << r->body.substr(0, 300);
    expectAlive("GET /api/usage");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Every store and settings file the agent reads, each holding one value
// nested 200,000 levels deep, then the routes that read them: each answers
// and the process lives.
TEST_F(DeepJsonE2E, DeepStoresAndSettingsAreIgnored) {
  std::string deep = nested(kLevels);
  std::string obj = R"({"x":)" + deep + "}";
  std::string line = obj + "\n";
  // The outer form differs by file: an array for some, a member inside an object for others, and
  // one line with a newline for the .jsonl files. The deep value thus sits inside an outer form
  // instead of being the whole file.
  const std::pair<std::string, std::string> files[] = {
      {state() + "/devices.json", "[" + obj + "]"},
      {state() + "/audit.json", "[" + obj + "]"},
      {state() + "/audit.spill.jsonl", line},
      {state() + "/prefs.json", obj},
      {state() + "/harnesses.json", "[" + obj + "]"},
      {state() + "/fabric_v1.json", R"({"apps":{"a":)" + obj + "}}"},
      {state() + "/usage_cache.json", R"({"/x.jsonl":)" + obj + "}"},
      {state() + "/usage_watermarks.json", R"({"v":1,"files":{"/x.jsonl":{"state":)" + obj + "}}}"},
      {state() + "/quota_history.jsonl",
       R"({"provider":"claude","ts":"2026-01-01T00:00:00Z","snapshot":)" + deep + "}\n"},
      {state() + "/run_ledger.jsonl", line},
      {state() + "/sessions/s1.json", obj},
      {state() + "/pair_window.json", obj},
      {state() + "/fleet_main_device.json", obj},
      {state() + "/adbport.json", obj},
      {state() + "/device_lease.json", obj},
      {state() + "/relay_health.json", obj},
      {state() + "/transfer_usage.json", obj},
      {dir_.path() + "/.claude/settings.json", obj},
      {dir_.path() + "/.claude/projects/p/t.jsonl", line},
      {dir_.path() + "/.codex/models_cache.json", obj},
      {dir_.path() + "/.hermes/provider_models_cache.json", obj},
  };
  for (const auto& [path, text] : files) {
    // The agent has not run yet, so even the state folder is missing and must be made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(util::writeFileAtomic(path, text)) << path;
  }
  // Waits for a healthy agent, so this alone already shows that the files do not stop it from
  // starting.
  start();
  // The usage route stands in the list twice, so it is read again after the others have run.
  const char* reads[] = {"/api/devices",
                         "/api/audit",
                         "/api/prefs",
                         "/api/harnesses",
                         "/api/v1/fabric/metrics",
                         "/api/sessions",
                         "/api/usage",
                         "/api/usage/history?provider=claude",
                         "/api/usage/insights",
                         "/api/fleet/main-device",
                         "/api/hermes/models",
                         "/api/chat/sessions",
                         "/api/capabilities",
                         "/api/usage"};
  for (const char* path : reads) {
    auto r = call("GET", path);
    ASSERT_TRUE(r) << path << ": " << r.error() << "\n" << log();
    // Routes may differ in what they say when their store is unusable, so any status below 500
    // will do.
    EXPECT_LT(r->status, 500) << path << ": " << r->body.substr(0, 300);
    expectAlive(path);
  }
}

// Through the front end the durable host that holds every session reads the
// request: it refuses it and keeps serving.
class DeepJsonFrontEnd : public FrontEndTest {};

TEST_F(DeepJsonFrontEnd, DurableHostRefusesADeepMCPRequestAndLives) {
  Child fe({"serve", "--addr", front_}, env(), dir_.path() + "/fe.out");
  // From here on front_ is the address the front end printed, replacing the one it was started
  // with.
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_NE(front_, "") << util::readFile(dir_.path() + "/fe.out").value_or("");
  auto healthy = [](const std::string& addr) {
    auto r = net::httpGet("http://" + addr + "/health", std::chrono::seconds(2));
    return r && r->status == 200;
  };
  // Both addresses must answer, since the requests go to the front end and the host is checked
  // directly as well.
  ASSERT_TRUE(waitFor([&] { return healthy(front_) && healthy(host_); }))
      << util::readFile(dir_.path() + "/fe.out").value_or("");
  auto hosts = findProcesses({"sessiond", "--addr", host_});
  // Exactly one host may match, because its pid is what the checks in the loop rely on.
  ASSERT_EQ(hosts.size(), 1u);
  // Each round puts the deep value into one member and leaves the other out.
  for (const std::string member : {"id", "params"}) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + front_ + "/mcp";
    req.headers.set("Authorization", "Bearer owner-secret");
    req.headers.set("Content-Type", "application/json");
    // For "id" the text around the value takes 45 bytes, which leaves 262099 for 131049 levels and
    // gives a body of 262143 bytes, just within the cap.
    req.body = nestedWithin(262144, R"({"jsonrpc":"2.0","method":"tools/call",")" + member + "\":", "}");
    auto r = net::httpDo(req);
    ASSERT_TRUE(r) << member << ": " << r.error();
    EXPECT_EQ(r->status, 400) << member << ": " << r->body;
    EXPECT_NE(r->body.find(R"("code":-32600)"), std::string::npos) << member << ": " << r->body;
    // A host that crashed and was started again could pass the health check, so the pid found
    // before the requests must still be alive.
    EXPECT_TRUE(pidAlive(hosts[0])) << member;
    EXPECT_TRUE(healthy(host_)) << member;
    EXPECT_TRUE(healthy(front_)) << member;
  }
}

}  // namespace
