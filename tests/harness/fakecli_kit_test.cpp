// The fake-CLI kit that later tests build on: subcommand settings, the log,
// interactive mode and the fake codex's rollout file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/fakecli.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
// The tool is named by its full path: the spawn searches the PATH of the
// real process environment, not the test's.
util::ProcessResult run(const fakecli::FakeTools& env, std::vector<std::string> argv, std::string input = "",
                        std::chrono::milliseconds limit = 10s) {
  if (argv[0] != "bash") argv[0] = env.bin() + "/" + argv[0];
  util::ProcessOptions o;
  o.argv = std::move(argv);
  o.input = std::move(input);
  o.timeout = limit;
  return util::runProcess(o);
}
}  // namespace

TEST(FakeCLIKit, SubcommandSettingsByLongestPrefix) {
  fakecli::FakeTools env({"openclaw", "droid", "claude"});
  env.set("FAKECLI_OPENCLAW_MODELS_EXIT", "5");
  env.set("FAKECLI_OPENCLAW_MODELS_STATUS_EXIT", "2");
  env.set("FAKECLI_OPENCLAW_MODELS_STATUS_OUT", "{\"ok\":true}\\n");
  env.set("FAKECLI_OPENCLAW_MODELS_STATUS_ERR", "warn");
  auto r = run(env, {"openclaw", "models", "status", "--json", "--check"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.err, "warn");
  EXPECT_EQ(run(env, {"openclaw", "models", "list"}).exitCode, 5);
  EXPECT_EQ(run(env, {"openclaw", "doctor"}).exitCode, 0);

  // A task with any text reaches the "exec" setting; an output file is
  // printed as it is.
  std::string file = env.writeHome("out.txt", std::string("line1\nline2\0x", 13));
  env.set("FAKECLI_DROID_EXEC_OUT_FILE", file);
  EXPECT_EQ(run(env, {"droid", "exec", "fix the bug; now"}).out, std::string("line1\nline2\0x", 13));

  // A sleep past the caller's limit is cut by it.
  env.set("FAKECLI_CLAUDE_SLEEP", "5");
  auto t0 = std::chrono::steady_clock::now();
  auto slow = run(env, {"claude", "-p", "x"}, "", 300ms);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  auto log = env.logOf("openclaw");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (std::pair<std::string, std::string>{"argv", "models status --json --check"}));
}

TEST(FakeCLIKit, HelpTextFromTheCapturedFolder) {
  fakecli::FakeTools env({"claude"});
  std::filesystem::create_directories(env.root() + "/help");
  std::ofstream(env.root() + "/help/claude.txt") << "Usage: claude [options]\n";
  env.set("FAKECLI_HELP_DIR", env.root() + "/help");
  EXPECT_EQ(run(env, {"claude", "--help"}).out, "Usage: claude [options]\n");
  env.set("FAKECLI_CLAUDE_HELP_OUT", "overridden");
  EXPECT_EQ(run(env, {"claude", "--help"}).out, "overridden");
}

TEST(FakeCLIKit, InteractiveBannerRepliesAndByteLog) {
  fakecli::FakeTools env({"hermes", "codex"});
  env.set("FAKECLI_HERMES_INTERACTIVE", "1");
  auto r = run(env, {"hermes", "-m", "glm-5.2"}, std::string("hi\r\x01/exit\n"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Welcome to Hermes Agent!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fake hermes got: hi"), std::string::npos) << r.out;
  std::string hex;
  for (auto& [kind, data] : env.logOf("hermes"))
    if (kind == "read") hex += data;
  EXPECT_EQ(hex, "68690d012f657869740a");

  // A start-up screen file, then the fake codex's rollout.
  env.set("FAKECLI_CODEX_INTERACTIVE", "1");
  env.set("FAKECLI_CODEX_SCREEN_FILE", env.writeHome("screen.txt", "\x1b[2J>>> screen"));
  env.set("FAKECLI_CODEX_SESSION_ID", "019a0000-0000-7000-8000-000000000001");
  auto c = run(env, {"codex", "--no-alt-screen"}, "hello \"there\"\n");
  EXPECT_EQ(c.out.rfind("\x1b[2J>>> screen", 0), 0u);
  std::string rollout;
  for (auto& [kind, data] : env.logOf("codex"))
    if (kind == "rollout") rollout = data;
  ASSERT_FALSE(rollout.empty());
  EXPECT_TRUE(rollout.starts_with(env.home() + "/.codex/sessions/"));
  EXPECT_TRUE(rollout.ends_with("-019a0000-0000-7000-8000-000000000001.jsonl"));
  std::ifstream f(rollout);
  std::string first, second;
  std::getline(f, first);
  std::getline(f, second);
  auto meta = json::parse(first);
  EXPECT_EQ(meta["type"], "session_meta");
  EXPECT_EQ(meta["payload"]["id"], "019a0000-0000-7000-8000-000000000001");
  EXPECT_EQ(meta["payload"]["originator"], "codex-tui");
  EXPECT_FALSE(meta["payload"]["cwd"].get<std::string>().empty());
  EXPECT_EQ(json::parse(second)["payload"]["content"][0]["text"], "hello \"there\"");
}

// Bytes that arrive about as far apart as the reader's burst wait are all
// read: one that lands just as the wait runs out is not dropped.
TEST(FakeCLIKit, BytesAtTheBurstEdgeAreNotLost) {
  fakecli::FakeTools env({"hermes"});
  env.set("FAKECLI_HERMES_INTERACTIVE", "1");
  const std::string text = "behind the paced keys every byte counts";
  auto r =
      run(env,
          {"bash", "-c",
           "for ((i = 0; i < ${#1}; i++)); do printf %s \"${1:i:1}\"; sleep 0.0049; done | " + env.bin() + "/hermes",
           "feed", text},
          "", 30s);
  ASSERT_FALSE(r.timedOut);
  std::string hex, want;
  for (auto& [kind, data] : env.logOf("hermes"))
    if (kind == "read") hex += data;
  for (unsigned char ch : text) want += util::sprintf("%02x", ch);
  EXPECT_EQ(hex, want);
}

TEST(FakeCLIKit, ProcShowsTheToolName) {
  fakecli::FakeTools env({"grok"});
  env.set("FAKECLI_GROK_MODELS_OUT", "");
  env.set("FAKECLI_GROK_MODELS_SLEEP", "5");
  // The comm of a script run through its #! line is the script's name.
  std::string comm = run(env, {"bash", "-c", "grok models & p=$!; sleep 0.3; cat /proc/$p/comm; kill $p"}).out;
  EXPECT_EQ(comm, "grok\n");
}
