// The entry point as a user meets it: the real binary, its output and exit
// status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/dispatch.hpp"
#include "util/process_run.hpp"

namespace {
util::ProcessResult run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-dispatch-XXXXXX").string();
  std::string home = ::mkdtemp(tmpl.data());
  util::ProcessOptions o;
  o.argv = {AGENT_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // A clean environment: no channel or state settings leak in from outside.
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_STATE_HOME=" + home + "/state"};
  o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
  o.timeout = std::chrono::seconds(60);
  auto r = util::runProcess(o);
  std::filesystem::remove_all(home);
  return r;
}
}  // namespace

TEST(Dispatch, TableHasEveryWordOnce) {
  const char* words[] = {"version", "serve",  "sessiond", "proxy",   "selftest",       "room",      "hooks",
                         "mcp-stdio", "hook-emit", "devices", "zumble-bridge", "mesh-serve", "mesh-test", "pair",
                         "pair-arm", "pair-offline", "fleet-invite", "org", "gemini-live", "resume-rewrite",
                         "status",  "ip",     "doctor",   "diag",    "probe",          "relay-report", "test",
                         "logs",    "update", "service",  "key",     "type",           "screen",    "expect",
                         "smoke"};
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
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "usage: agent version|serve|mcp-stdio|room|status|doctor|diag|probe|test|logs|update [options]\n", ""},
      {{"Serve"}, 2, "unknown: Serve\n", ""},
      {{"version"}, 0, "0.5.0\n", ""},
      {{"version", "--addr", "x"}, 0, "0.5.0\n", ""},
      {{"hooks"}, 0, agent::kHooksText, ""},
      {{"room"}, 2, "", "Tarvik Colvane agent communication is available only in Tarvik Dev\n"},
      {{"mesh-test", "key"}, 2, "need authkey agentIP\n", ""},
      {{"probe"}, 2, "", "usage: agent probe pairing|providers|relay [--json]\n"},
      {{"probe", "nope"}, 2, "", "probe: unknown probe \"nope\" (use pairing, providers, or relay)\n"},
      {{"test", "unit"}, 2, "", "usage: agent test e2e [--json]\n"},
      {{"pair-arm"}, 2, "usage: agent pair-arm <code> [ttlSeconds]\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Dispatch, HooksTextIsSeventeenLines) {
  std::string t = agent::kHooksText;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 17);
  EXPECT_TRUE(t.starts_with("Zembrak multi-agent hooks \xE2\x80\x94 wire ANY AI CLI to push approvals/status to "
                            "your phone.\n"));
  for (const char* needle : {"$QZ_SESSION", "$QUORVEL_BETA_TOKEN", "$QUORVEL_BETA_HOOK_URL", "--risk high --ttl 60",
                             "\"tests green\"", "# turn running/idle", "~/.claude/settings.json",
                             "\\\"$CLAUDE_NOTIFICATION\\\"", "\"Stop\"", "QZ_SESSION into every session"})
    EXPECT_NE(t.find(needle), std::string::npos) << needle;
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
