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
#include <fstream>
#include <memory>

#include "agent/dispatch.hpp"
#include "agent/word_flags.hpp"
#include "agent/word_help.hpp"
#include "util/build_info.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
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
  // An extra entry replaces the clean one of its name (the first would win).
  for (const auto& x : extraEnv) {
    std::string key = x.substr(0, x.find('=') + 1);
    std::erase_if(*o.env, [&](const std::string& v) { return v.starts_with(key); });
    o.env->push_back(x);
  }
  o.dir = home;
  o.timeout = std::chrono::seconds(120);  // bounds only a start that hangs
  auto r = util::runProcess(o);
  if (written)
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) written->push_back(e.path().string());
  std::filesystem::remove_all(home);
  return r;
}
// What the entry point answers itself, in this process: the exit status
// (or -1 when the word would have run) and what it wrote.
struct Answer {
  int code;
  std::string out, err;
};
Answer answer(std::vector<std::string> args) {
  args.insert(args.begin(), "agent");
  std::vector<std::string> rest;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto rc = agent::answerBeforeRunning(args, rest);
  return {rc.value_or(-1), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// A listener that counts the connections made to it.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::getsockname(fd, (sockaddr*)&a, &len) != 0 ||
        ::listen(fd, 64) != 0)
      ADD_FAILURE() << "listener";
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd); }
  bool connected() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  int fd = -1;
  std::string url;
};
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
      {{"Serve"}, 2, "", "agent: unknown word \"Serve\"; `agent help` lists the words\n"},
      {{"help", "nosuch"}, 2, "", "agent: unknown word \"nosuch\"; `agent help` lists the words\n"},
      {{"version"}, 0, agent::versionLine("0.5.0", util::buildDescribe()) + "\n", ""},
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
      {{"pair"},
       1,
       "pair/start failed: no coordination server configured: set QUORVEL_BETA_BROKER or pass --broker <url>\n",
       ""},
      {{"service", "logs"},
       1,
       "logs: no service log yet (the service writes " +
           (std::filesystem::path(AGENT_BIN).parent_path() / "service.log").string() + " once it runs)\n",
       ""},
      {{"screen", "s1"},
       1,
       "",
       "screen: the session host is not running (nothing answers at http://127.0.0.1:1); start it with `agent "
       "serve`, or `agent service start` once the service is installed\n",
       {"QUORVEL_BETA_HOOK_URL=http://127.0.0.1:1"}},
      {{"diag"},
       1,
       "diag: the session host is not running (nothing answers at http://127.0.0.1:1); start it with `agent "
       "serve`, or `agent service start` once the service is installed\n",
       "",
       {"QUORVEL_BETA_HOOK_URL=http://127.0.0.1:1/"}},
      // A probe that failed fails the command.
      {{"probe", "pairing"},
       1,
       "Tarvik pairing probe: ok=false\n  control    ok=false status=0 latency=0ms " + kNoServer + "\n",
       ""},
      {{"probe", "relay"},
       1,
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
// it is answered before the word runs, with no state written (HOME, the
// state folder) and no connection made to any address the environment names.
TEST(Dispatch, HelpOnEveryWordPrintsUsageAndActsNever) {
  Listener l;
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-help-XXXXXX").string();
  const std::string home = ::mkdtemp(tmpl.data());
  std::vector<std::unique_ptr<env::ScopedOverride>> env;
  for (auto [k, v] : {std::pair<std::string, std::string>{"HOME", home},
                      {"XDG_STATE_HOME", home + "/state"},
                      {"QUORVEL_BETA_HOOK_URL", l.url},
                      {"QUORVEL_BETA_BROKER", l.url},
                      {"QUORVEL_CONTROL", l.url},
                      {"QUORVEL_BETA_LOCAL_PAIR_URL", l.url},
                      {"QUORVEL_BETA_TOKEN", "t0k3n-secret"},
                      {"TARVIK_RELAY_URLS", l.url}})
    env.push_back(std::make_unique<env::ScopedOverride>(k, v));
  std::vector<std::string> words;
  for (const auto& e : agent::wordTable()) words.push_back(e.word);
  words.push_back("help");
  for (const auto& w : words) {
    for (std::vector<std::string> args : {std::vector<std::string>{w, "--help"}, {w, "-h"}, {w, "x", "--help"}}) {
      auto r = answer(args);
      const std::string what = util::join(args, " ");
      EXPECT_EQ(r.code, 0) << what << ": " << r.out << r.err;
      EXPECT_TRUE(r.out.starts_with("usage: agent " + w + " ") || r.out.starts_with("usage: agent " + w + "\n"))
          << what << ": " << r.out;
      EXPECT_EQ(r.err, "") << what;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_FALSE(l.connected()) << "a --help made a connection";
  std::filesystem::remove_all(home);
}

// Every word refuses a flag it does not define, before or after its
// positional words: the error names the flag, the word's usage follows, the
// exit status is 2, and the word never runs.
TEST(Dispatch, EveryWordRefusesAFlagItDoesNotDefine) {
  for (const auto& e : agent::wordTable()) {
    if (e.anyArgs) continue;  // its own refusal, whatever the arguments (ZumbleBridge.RefusesWithStatus2)
    const std::string w = e.word;
    const std::string want = "agent " + w + ": flag provided but not defined: -dry-run\n" + *agent::wordUsage(w);
    for (std::vector<std::string> args :
         {std::vector<std::string>{w, "--dry-run"}, {w, "s1", "hi", "--dry-run"}, {w, "-dry-run=1", "s1"}}) {
      auto r = answer(args);
      const std::string what = util::join(args, " ");
      EXPECT_EQ(r.code, 2) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, want) << what;
    }
  }
  // A flag the word defines passes, before or after its ids, and a value
  // flag without its value is refused.
  for (std::vector<std::string> args : {std::vector<std::string>{"screen", "--tail", "5", "s1"},
                                        {"screen", "s1", "--tail=5"},
                                        {"logs", "bundle", "--redact", "--out", "x"},
                                        {"status", "--json"},
                                        {"pair-offline", "--", "--label-with-dashes"}})
    EXPECT_EQ(answer(args).code, -1) << util::join(args, " ");
  auto r = answer({"type", "s1", "hi", "--expect"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("agent type: flag needs an argument: -expect\nusage: agent type ")) << r.err;
}

// The flags a word takes are those its usage shows, with or without a value.
TEST(Dispatch, UsageLinesDefineTheFlags) {
  using F = std::vector<agent::UsageFlag>;
  auto flags = [](const char* word) { return agent::usageFlags(agent::findWordHelp(word)->usage); };
  EXPECT_EQ(flags("logs"), (F{{"redact", false}, {"out", true}, {"json", false}}));
  EXPECT_EQ(flags("update"), (F{{"manifest", true}, {"json", false}, {"version", true}}));
  EXPECT_EQ(flags("org"), (F{{"label", true}, {"role", true}, {"ttl-min", true}, {"member", true}}));
  EXPECT_EQ(flags("smoke"),
            (F{{"yes", false}, {"only", true}, {"settle", true}, {"no-send", false}, {"debug", false}}));
  EXPECT_EQ(flags("hook-emit").size(), 8u);
  EXPECT_EQ(flags("serve"), (F{{"addr", true}}));
  EXPECT_EQ(flags("version"), F{});
  // The "--" that ends the flags is taken out for a word that reads its
  // arguments as they are, and kept for one that parses its own.
  std::vector<std::string> args = {"--", "--x"};
  std::string diag;
  EXPECT_FALSE(agent::checkWordFlags("pair-offline", args, false, diag));
  EXPECT_EQ(args, (std::vector<std::string>{"--x"}));
  args = {"s1", "--", "-x"};
  EXPECT_FALSE(agent::checkWordFlags("type", args, true, diag));
  EXPECT_EQ(args, (std::vector<std::string>{"s1", "--", "-x"}));
  // Every spelling the parser takes reaches the handler as "--name" [value],
  // so a handler that looks for "--json" or "--addr" misses none.
  struct Case {
    const char* word;
    std::vector<std::string> in, out;
  } cases[] = {
      {"status", {"-json"}, {"--json"}},
      {"status", {"--json=false"}, {}},
      {"serve", {"--addr=127.0.0.1:9"}, {"--addr", "127.0.0.1:9"}},
      {"logs", {"bundle", "-redact=true", "-out", "x", "--json=0"}, {"bundle", "--redact", "--out", "x"}},
      {"type", {"s1", "--enter=1", "hi"}, {"s1", "--enter", "hi"}},
  };
  for (auto& c : cases) {
    args = c.in;
    EXPECT_FALSE(agent::checkWordFlags(c.word, args, false, diag)) << c.word;
    EXPECT_EQ(args, c.out) << c.word << " " << util::join(c.in, " ");
  }
}

// The words that act (install a service, type into a session) do nothing
// at all when given a flag they do not define.
TEST(Dispatch, AnUndefinedFlagStopsTheWordBeforeItActs) {
  Listener l;
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-flags-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/bin"));
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/units"));
  {
    std::ofstream f(dir + "/bin/systemctl");
    f << "#!/bin/sh\necho \"$*\" >> " << dir << "/calls\n";
  }
  std::filesystem::permissions(dir + "/bin/systemctl", std::filesystem::perms::owner_all);
  const std::vector<std::string> env = {"PATH=" + dir + "/bin:/usr/bin:/bin",
                                        "TARVIK_SYSTEMD_UNIT_DIR=" + dir + "/units", "QUORVEL_BETA_HOOK_URL=" + l.url,
                                        "QUORVEL_BETA_TOKEN=t0k3n"};
  for (std::vector<std::string> args : {std::vector<std::string>{"service", "install", "--dry-run"},
                                        {"type", "s1", "hi", "--dry-run"},
                                        {"pair-offline", "--dry-run"}}) {
    std::vector<std::string> left;
    auto r = run(args, env, &left);
    EXPECT_EQ(r.exitCode, 2) << util::join(args, " ") << r.out << r.err;
    EXPECT_TRUE(left.empty()) << util::join(args, " ") << " wrote " << util::join(left, ", ");
  }
  EXPECT_FALSE(util::fileExists(dir + "/calls"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/units"));
  EXPECT_FALSE(l.connected());
  std::filesystem::remove_all(dir);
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
