// The entry point as a user meets it: the real binary, its output and exit
// status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agent/dispatch.hpp"
#include "agent/word_help.hpp"
#include "util/build_info.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"
#include "util/runtime_info.hpp"
#include "util/strings.hpp"

namespace {
// Runs the binary in a home of its own, which is also its working folder
// and holds its state folder; `written` (when given) gets what it left there.
util::ProcessResult run(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                        std::vector<std::string>* written = nullptr) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-dispatch-XXXXXX").string();
  std::string home = ::mkdtemp(tmpl.data());
  util::ProcessOptions o;
  o.argv = {AGENT_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // A clean environment: no channel or state settings leak in from outside.
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_STATE_HOME=" + home + "/state"};
  o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
  o.dir = home;
  o.timeout = std::chrono::seconds(120);  // bounds only a start that hangs
  auto r = util::runProcess(o);
  if (written)
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) written->push_back(e.path().string());
  std::filesystem::remove_all(home);
  return r;
}
}  // namespace

TEST(Dispatch, TableHasEveryWordOnce) {
  const char* words[] = {"version",     "serve",          "sessiond",  "proxy",        "selftest",      "room",
                         "hooks",       "mcp-stdio",      "hook-emit", "devices",      "zumble-bridge", "mesh-serve",
                         "mesh-test",   "pair",           "pair-arm",  "pair-offline", "fleet-invite",  "org",
                         "gemini-live", "resume-rewrite", "status",    "ip",           "doctor",        "diag",
                         "probe",       "relay-report",   "test",      "logs",         "update",        "service",
                         "key",         "type",           "screen",    "expect",       "smoke"};
  EXPECT_EQ(agent::wordTable().size(), 35u);
  for (const char* w : words) {
    const auto* e = agent::findWord(w);
    ASSERT_NE(e, nullptr) << w;
    EXPECT_EQ(e->needsManager, std::string(w) != "room" && std::string(w) != "mcp-stdio") << w;
  }
  EXPECT_EQ(agent::findWord("Serve"), nullptr);
}

TEST(Dispatch, LastAddrWithAValueWins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(agent::lastFlagValue(V{"agent", "serve", "--addr", "127.0.0.1:9000", "--addr", "127.0.0.1:9001"}, "--addr"),
            "127.0.0.1:9001");
  EXPECT_EQ(agent::lastFlagValue(V{"agent", "serve", "--addr", "127.0.0.1:9000", "--addr"}, "--addr"),
            "127.0.0.1:9000");
  EXPECT_EQ(agent::lastFlagValue(V{"agent", "serve", "--addr"}, "--addr"), "");
  EXPECT_EQ(agent::lastFlagValue(V{"agent", "proxy", "--backend", "127.0.0.1:9999"}, "--backend"), "127.0.0.1:9999");
}

TEST(Dispatch, WordsAnsweredByTheEntryPoint) {
  const std::string kNoServer =
      "no coordination server is set: pair with `agent pair --broker <url>` (or QUORVEL_BETA_BROKER), or set "
      "QUORVEL_CONTROL";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    std::vector<std::string> env = {};
  } cases[] = {
      {{}, 2, agent::helpListing(), ""},
      {{"Serve"}, 2, "unknown: Serve\n", ""},
      {{"version"}, 0, "0.5.0\n", ""},
      {{"version", "--addr", "x"}, 0, "0.5.0\n", ""},
      {{"--version"}, 0, agent::versionLine("0.5.0", util::buildDescribe()) + "\n", ""},
      {{"hooks"}, 0, agent::hooksText(AGENT_BIN), ""},
      {{"hooks"}, 0, agent::hooksText("/opt/my agent/agent"), "", {"QUORVEL_AGENT_EXE=/opt/my agent/agent"}},
      {{"room"}, 2, "", "Tarvik Colvane agent communication is available only in Tarvik Dev\n"},
      {{"mesh-test", "key"}, 2, "need authkey agentIP\n", ""},
      {{"probe"}, 2, "", "usage: agent probe pairing|providers|relay [--json]\n"},
      {{"probe", "nope"}, 2, "", "probe: unknown probe \"nope\" (use pairing, providers, or relay)\n"},
      {{"test", "unit"}, 2, "", "usage: agent test e2e [--json]\n"},
      {{"pair-arm"}, 2, "usage: agent pair-arm <code> [ttlSeconds]\n", ""},
      {{"ip"}, 1, "", "not paired yet - run: agent pair\n"},
      // Without a coordination server the probes say so instead of failing
      // on an empty URL.
      {{"probe", "pairing"},
       0,
       "Tarvik pairing probe: ok=false\n  control    ok=false status=0 latency=0ms " + kNoServer + "\n",
       ""},
      {{"probe", "relay"},
       0,
       "Tarvik relay probe: ok=false\n  relay-1    ok=false status=0 latency=0ms " + kNoServer + "\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// "--version" names the version and, when the build recorded it, the tree
// it was built from; the version is the project's own.
TEST(Dispatch, VersionFlagNamesTheBuild) {
  EXPECT_STREQ(util::buildVersion(), util::kAgentVersion);
  EXPECT_EQ(agent::versionLine("0.5.0", ""), "0.5.0");
  EXPECT_EQ(agent::versionLine("0.5.0", "v0.5.0"), "0.5.0");
  EXPECT_EQ(agent::versionLine("0.5.0", "594852e-dirty"), "0.5.0 (594852e-dirty)");
  EXPECT_EQ(agent::versionLine("0.5.0", "v0.5.0-3-g594852e"), "0.5.0 (v0.5.0-3-g594852e)");
  // A build made inside a git work tree records it.
  if (std::system(("git -C '" + std::string(AGENT_SOURCE_DIR) + "' rev-parse --git-dir >/dev/null 2>&1").c_str()) ==
      0) {
    EXPECT_STRNE(util::buildDescribe(), "");
  }
}

// The hooks text names the emitter by its full path (the sessions' PATH need
// not hold `agent`), quoted for the shell inside valid JSON, and the Claude
// snippet relies on the event Claude Code passes on standard input.
TEST(Dispatch, HooksTextNamesTheExecutableAndReadsTheEventFromStandardInput) {
  const std::string t = agent::hooksText("/opt/it's here/agent");
  EXPECT_TRUE(
      t.starts_with("Zembrak multi-agent hooks \xE2\x80\x94 wire ANY AI CLI to push approvals/status to "
                    "your phone.\n"));
  for (const char* needle :
       {"$QZ_SESSION", "$QUORVEL_BETA_TOKEN_FILE", "$QUORVEL_BETA_HOOK_URL", "--risk high --ttl 60", "\"tests green\"",
        "# turn running/idle", "~/.claude/settings.json", "\"Stop\"", "QZ_SESSION into every session",
        "  '/opt/it'\\''s here/agent' hook-emit --type done"})
    EXPECT_NE(t.find(needle), std::string::npos) << needle;
  EXPECT_EQ(t.find("CLAUDE_NOTIFICATION"), std::string::npos);
  EXPECT_EQ(t.find(" agent hook-emit"), std::string::npos);
  // The settings block is JSON once wrapped in braces, and its commands are
  // the quoted path.
  size_t from = t.find("  \"hooks\": {"), to = t.find("\n  }\n", from);
  ASSERT_NE(to, std::string::npos);
  json settings = json::parse("{" + t.substr(from, to + 4 - from) + "}");
  EXPECT_EQ(settings["hooks"]["Notification"][0]["hooks"][0]["command"], "'/opt/it'\\''s here/agent' hook-emit");
  EXPECT_EQ(settings["hooks"]["Stop"][0]["hooks"][0]["command"], "'/opt/it'\\''s here/agent' hook-emit --type done");
  EXPECT_NE(agent::hooksText("/usr/local/bin/agent").find("\"command\": \"/usr/local/bin/agent hook-emit\""),
            std::string::npos);
}

// Every word answers --help and -h with its usage and does nothing else:
// no state written (HOME, the state folder, the working folder, beside the
// executable), no connection made to any address the environment names,
// nothing left running.
TEST(Dispatch, HelpOnEveryWordPrintsUsageAndActsNever) {
  // A listener that counts connections, named by every address variable.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, (sockaddr*)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, (sockaddr*)&a, &len), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::vector<std::string> netEnv = {"QUORVEL_BETA_HOOK_URL=" + url,    "QUORVEL_BETA_BROKER=" + url,
                                           "QUORVEL_CONTROL=" + url,          "QUORVEL_BETA_LOCAL_PAIR_URL=" + url,
                                           "QUORVEL_BETA_TOKEN=t0k3n-secret", "TARVIK_RELAY_URLS=" + url,
                                           "QUORVEL_BETA_LAN_OFF=1"};
  const std::string exeDir = std::filesystem::path(AGENT_BIN).parent_path().string();
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(exeDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto besideBefore = beside();
  std::vector<std::string> words;
  for (const auto& e : agent::wordTable()) words.push_back(e.word);
  words.push_back("help");
  // The request for help is found the same way for every word: one start
  // per word, the ways of asking taken in turn, covers each word and each way.
  const std::vector<std::vector<std::string>> asks = {{"--help"}, {"-h"}, {"x", "--help"}};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::vector<std::string> args = {w};
    args.insert(args.end(), asks[i % asks.size()].begin(), asks[i % asks.size()].end());
    std::vector<std::string> left;
    auto r = run(args, netEnv, &left);
    const std::string what = util::join(args, " ");
    EXPECT_TRUE(r.ok()) << what << ": " << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: agent " + w + " ") || r.out.starts_with("usage: agent " + w + "\n"))
        << what << ": " << r.out;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_TRUE(left.empty()) << what << " wrote " << util::join(left, ", ");
  }
  EXPECT_EQ(beside(), besideBefore);
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a --help made a connection";
  ::close(lfd);
}

TEST(Dispatch, HelpListsEveryWordWithOneLine) {
  auto r = run({"help"});
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, agent::helpListing());
  for (const auto& e : agent::wordTable()) {
    const auto* h = agent::findWordHelp(e.word);
    ASSERT_NE(h, nullptr) << e.word;
    EXPECT_EQ(std::string(h->summary).find('\n'), std::string::npos) << e.word;
    EXPECT_NE(r.out.find("\n  " + std::string(e.word) + " "), std::string::npos) << e.word;
  }
  EXPECT_EQ(agent::wordHelpTable().size(), agent::wordTable().size() + 1);  // and "help" itself
  auto one = run({"help", "screen"});
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_TRUE(one.out.starts_with("usage: agent screen <session-id> [--tail N]\n")) << one.out;
}

TEST(Dispatch, ServingRolesRunTheChannelGuardFirst) {
  for (const char* role : {"sessiond", "serve"}) {
    auto r = run({role}, {"TARVIK_CHANNEL=dev"});
    EXPECT_EQ(r.exitCode, 3) << role;
    EXPECT_EQ(r.out, "") << role;
    EXPECT_NE(r.err.find(std::string("TARVIK CHANNEL POISONED (") + role + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  SPLIT TARVIK_CHANNEL vs compiled binary: want \"stable\", got \"dev\"\n"),
              std::string::npos)
        << r.err;
  }
  // The bare proxy runs no guard: with an address it cannot bind it fails
  // as a proxy (exit 1), not as a poisoned channel (exit 3).
  auto p = run({"proxy", "--addr", "256.0.0.1:1"}, {"TARVIK_CHANNEL=dev"});
  EXPECT_EQ(p.exitCode, 1);
  EXPECT_EQ(p.err.find("POISONED"), std::string::npos) << p.err;
  EXPECT_NE(p.out.find("proxy:"), std::string::npos) << p.out;
}
