// Install status, health and the live sign-in checks, against the fake tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "fixtures/fakecli.hpp"
#include "harness/builtin_table.hpp"
#include "harness/harness.hpp"
#include "harness/health.hpp"
#include "harness/install_status.hpp"
#include "util/clock.hpp"

using harness::HarnessAdapterManifest;
using namespace std::chrono_literals;

namespace {

HarnessAdapterManifest builtin(const std::string& id) {
  for (auto& m : harness::builtinHarnesses())
    if (m.ID == id) return m;
  ADD_FAILURE() << id;
  return {};
}

// A manifest as the registry fills it before the reconcilers run.
HarnessAdapterManifest prepared(const std::string& id) {
  auto m = builtin(id);
  auto tools = harness::hostAITools();
  auto [status, path] = harness::harnessRuntimeStatus(&tools, harness::hostShells(), m);
  m.Status = status;
  m.Path = path;
  m.Health = harness::harnessHealth(m);
  return m;
}

template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::resetAuthCachesForTest();
    harness::resetWSLCacheForTest();
  }
  void TearDown() override {
    // A background check may still be running; let it end before the next
    // test replaces the tools.
    waitFor([] { return !harness::geminiCheckRunningForTest(); });
    harness::resetAuthCachesForTest();
  }
};

}  // namespace

TEST_F(Health, ProbesAndEnvironmentDecideWithoutLiveChecks) {
  fakecli::FakeTools env({"claude"});
  // Installed through the PATH; no credentials yet.
  auto m = prepared("claude-code");
  EXPECT_EQ(m.Status, "installed");
  EXPECT_EQ(m.Path, env.bin() + "/claude");
  EXPECT_EQ(m.Health->State, "auth_required");
  EXPECT_EQ(m.Health->AuthMode, "required");
  EXPECT_EQ(m.Health->Message, "Claude Code needs sign-in on this PC");
  env.set("ANTHROPIC_API_KEY", "   ");  // blank does not count
  EXPECT_EQ(harness::harnessHealth(m).AuthMode, "required");
  env.set("ANTHROPIC_API_KEY", "sk-x");
  EXPECT_EQ(harness::harnessHealth(m).AuthMode, "pc_environment");
  env.writeHome(".claude/.credentials.json", "{}");
  auto h = harness::harnessHealth(m);
  EXPECT_EQ(h.AuthMode, "cli_login");
  EXPECT_TRUE(h.Authed);
  EXPECT_EQ(h.State, "ready");

  // Not on the PATH, but its folder exists: installed with no path.
  auto codex = prepared("codex");
  EXPECT_EQ(codex.Status, "missing");
  EXPECT_EQ(codex.Health->State, "missing");
  EXPECT_EQ(codex.Health->Message, "ChatGPT is not installed on this PC");
  EXPECT_EQ(codex.Health->AuthMode, "");
  env.writeHome(".codex/auth.json", "{}");
  codex = prepared("codex");
  EXPECT_EQ(codex.Path, "");
  EXPECT_TRUE(codex.Health->Installed);
  harness::reconcileCodexAuth(codex);  // no path: no check, the probes stand
  EXPECT_EQ(codex.Health->AuthMode, "cli_login");

  // No sign-in needed at all.
  env.add("droid");
  auto droid = prepared("droid");
  EXPECT_EQ(droid.Health->AuthMode, "required");  // FACTORY_API_KEY is listed
  env.add("ollama");
  auto ollama = prepared("ollama");
  EXPECT_EQ(ollama.Health->AuthMode, "not_required");
  EXPECT_EQ(ollama.Health->State, "ready");
}

// The check itself, with deadlines of the test's own: one long enough to
// bound only an answer that never comes, one the fake cannot meet.
TEST_F(Health, CodexLoginStatus) {
  fakecli::FakeTools env({"codex"});
  util::FakeClock clock;
  util::ScopedClock sc(clock);
  struct Case {
    const char* exit;
    const char* sleep;
    std::chrono::milliseconds limit;
    harness::AuthAnswer want;
  } cases[] = {
      {"0", "", 120s, {true, true, false}},
      {"1", "", 120s, {false, true, false}},
      // Stopped at its limit: unfinished, which is no answer.
      {"0", "120", 200ms, {false, false, true}},
  };
  for (const auto& c : cases) {
    harness::resetAuthCachesForTest();
    env.set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", c.exit);
    env.set("FAKECLI_CODEX_LOGIN_STATUS_SLEEP", c.sleep);
    auto m = prepared("codex");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(harness::probeCodexLoginStatus(m.Path, c.limit), c.want) << c.exit << "/" << c.sleep;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "the check must stop at its limit";
  }
  // A known signed-in answer is kept for 30 s, a negative one for 3 s.
  auto runs = [&] {
    size_t n = 0;
    for (auto& [kind, data] : env.logOf("codex")) n += kind == "argv" && data == "login status";
    return n;
  };
  harness::resetAuthCachesForTest();
  env.set("FAKECLI_CODEX_LOGIN_STATUS_SLEEP", "");
  env.set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", "0");
  auto m = prepared("codex");
  const size_t before = runs();
  EXPECT_EQ(harness::probeCodexLoginStatus(m.Path, 120s), (harness::AuthAnswer{true, true}));
  env.set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", "1");
  clock.advance(29s);
  EXPECT_TRUE(harness::probeCodexLoginStatus(m.Path, 120s).signedIn);
  clock.advance(2s);
  EXPECT_FALSE(harness::probeCodexLoginStatus(m.Path, 120s).signedIn);
  EXPECT_EQ(runs() - before, 2u);  // the first check, and the one after the 30 s
}

// What the reconcilers make of an answer: a known one decides, one that
// could not run leaves the probes' word, and an unfinished one is unknown,
// which refuses no run, unless the probes already found the harness ready.
TEST_F(Health, AnUnfinishedCheckIsUnknownNeverSignedOut) {
  fakecli::FakeTools env({"codex", "gemini", "openclaw", "cursor-agent"});
  struct Case {
    const char* id;
    harness::AuthAnswer answer;
    bool credentials;  // the probes' file is there
    const char* state;
  } cases[] = {
      {"codex", {true, true, false}, false, "ready"},
      {"codex", {false, true, false}, true, "auth_required"},
      {"codex", {false, false, true}, false, "auth_unknown"},
      {"codex", {false, false, true}, true, "ready"},
      {"codex", {false, false, false}, false, "auth_required"},
      {"gemini", {false, false, true}, false, "auth_unknown"},
      {"gemini", {false, false, false}, false, "auth_required"},
      {"gemini", {true, true, false}, false, "ready"},
      {"openclaw", {false, false, true}, false, "auth_unknown"},
      {"openclaw", {false, false, false}, false, "auth_required"},
      {"cursor-agent", {false, false, true}, false, "auth_unknown"},
      {"cursor-agent", {false, true, false}, false, "auth_required"},
  };
  const std::map<std::string, std::string> credentialsOf = {{"codex", ".codex/auth.json"},
                                                            {"gemini", ".gemini/oauth_creds.json"},
                                                            {"openclaw", ".openclaw/openclaw.json"},
                                                            {"cursor-agent", ""}};
  for (const auto& c : cases) {
    harness::resetAuthCachesForTest();
    auto answer = [a = c.answer](const std::string&) { return a; };
    harness::setAuthChecks({answer, answer, answer, answer});
    std::filesystem::remove_all(env.home());
    if (c.credentials) env.writeHome(credentialsOf.at(c.id), "{}");
    auto m = prepared(c.id);
    harness::reconcileCodexAuth(m);
    harness::reconcileGeminiAuth(m);
    harness::reconcileOpenClawHealth(m);
    harness::reconcileCursorHealth(m);
    EXPECT_EQ(m.Health->State, c.state) << c.id << " " << c.answer.known << c.answer.unfinished << c.credentials;
    if (std::string(c.state) == "auth_unknown") { EXPECT_FALSE(m.Health->Message.empty()) << c.id; }
  }
  harness::setAuthChecks({});
}

TEST_F(Health, GeminiChecksInTheBackground) {
  fakecli::FakeTools env({"gemini"});
  env.set("FAKECLI_GEMINI_LIST_SESSIONS_EXIT", "0");
  auto m = prepared("gemini");
  harness::reconcileGeminiAuth(m);
  // The check runs in the background: not known yet, which is no refusal.
  EXPECT_EQ(m.Health->State, "auth_unknown");
  ASSERT_TRUE(waitFor([] { return !harness::geminiCheckRunningForTest(); }, 120s));
  auto again = prepared("gemini");
  harness::reconcileGeminiAuth(again);
  EXPECT_EQ(again.Health->State, "ready");
  EXPECT_EQ(again.Health->AuthMode, "cli_login");

  // A check stopped at its limit is as unknown, for as long as its answer
  // is kept.
  harness::resetAuthCachesForTest();
  env.set("FAKECLI_GEMINI_LIST_SESSIONS_SLEEP", "120");
  EXPECT_EQ(harness::probeGeminiLoginStatusAsync(m.Path, 200ms), (harness::AuthAnswer{false, false, true}));
  ASSERT_TRUE(waitFor([] { return !harness::geminiCheckRunningForTest(); }, 60s));
  auto late = prepared("gemini");
  harness::reconcileGeminiAuth(late);
  EXPECT_EQ(late.Health->State, "auth_unknown");
}

// The checks' own answers, with deadlines of the test's own (see above);
// the reconcilers apply them as AnUnfinishedCheckIsUnknownNeverSignedOut
// shows.
TEST_F(Health, OpenClawAndCursor) {
  fakecli::FakeTools env({"openclaw", "cursor-agent"});
  util::FakeClock clock;  // cached answers stay fresh from check to reconcile
  util::ScopedClock sc(clock);
  struct Case {
    const char* exit;
    const char* sleep;
    std::chrono::milliseconds limit;
    bool authed;
    const char* message;
  } oc[] = {
      {"2", "", 120s, true, ""},
      {"0", "", 120s, true, ""},
      {"1", "", 120s, false, "OpenClaw needs setup or a usable model sign-in on this PC"},
      {"0", "120", 200ms, false, "OpenClaw setup could not be verified on this PC; retry or open setup"},
  };
  for (const auto& c : oc) {
    harness::resetAuthCachesForTest();
    env.set("FAKECLI_OPENCLAW_MODELS_STATUS_EXIT", c.exit);
    env.set("FAKECLI_OPENCLAW_MODELS_STATUS_SLEEP", c.sleep);
    auto m = prepared("openclaw");
    (void)harness::probeOpenClawStatus(m.Path, c.limit);
    harness::reconcileOpenClawHealth(m);
    EXPECT_EQ(m.Health->Authed, c.authed) << c.exit;
    EXPECT_EQ(m.Health->AuthMode, c.authed ? "provider_config" : "required") << c.exit;
    EXPECT_EQ(m.Health->Message, c.message) << c.exit;
  }
  auto argv = env.logOf("openclaw");
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0].second, "models status --json --check");

  struct CursorCase {
    const char* exit;
    const char* out;
    const char* sleep;
    std::chrono::milliseconds limit;
    harness::AuthAnswer want;
  } cc[] = {
      {"0", "Logged in as x", "", 120s, {true, true, false}},
      {"1", "Error: Not Logged In\n", "", 120s, {false, true, false}},
      {"0", "not logged in", "", 120s, {false, true, false}},
      {"3", "something else", "", 120s, {false, false, false}},
      {"0", "", "120", 200ms, {false, false, true}},
  };
  for (const auto& c : cc) {
    env.set("FAKECLI_CURSOR_AGENT_STATUS_EXIT", c.exit);
    env.set("FAKECLI_CURSOR_AGENT_STATUS_ERR", c.out);
    env.set("FAKECLI_CURSOR_AGENT_STATUS_SLEEP", c.sleep);
    auto m = prepared("cursor-agent");
    EXPECT_EQ(harness::probeCursorStatus(m.Path, c.limit), c.want) << c.out;
  }
  // The message of a known "not signed in".
  harness::resetAuthCachesForTest();
  harness::AuthChecks known;
  known.cursor = [](const std::string&) { return harness::AuthAnswer{false, true}; };
  harness::setAuthChecks(known);
  auto m = prepared("cursor-agent");
  harness::reconcileCursorHealth(m);
  EXPECT_EQ(m.Health->Message, "Cursor Agent needs sign-in; Cursor desktop alone is not the Agent CLI login");
  harness::setAuthChecks({});
}

TEST_F(Health, ToolsInsideWSL) {
  fakecli::FakeTools env({"wsl.exe"});
  EXPECT_EQ(harness::acceptWSLLookup(" /usr/bin/openclaw \n"), "/usr/bin/openclaw");
  EXPECT_EQ(harness::acceptWSLLookup("/usr/bin/a\n/usr/bin/b\n"), "");
  EXPECT_EQ(harness::acceptWSLLookup("openclaw"), "");
  EXPECT_EQ(harness::wslCommandPath("Bad Name"), "");

  // The fake WSL answers with two lines: rejected, nothing found.
  env.set("FAKECLI_WSL_EXE_E_SH_LC_COMMAND_V_OPENCODE_OUT", "/opt/a/opencode\n/opt/b/opencode\n");
  EXPECT_EQ(harness::wslCommandPath("opencode"), "");
  ASSERT_TRUE(waitFor([] { return !harness::wslLookupRunningForTest("opencode"); }));
  EXPECT_EQ(harness::wslCommandPath("opencode"), "");  // finished, fresh for 5 s

  // OpenClaw only inside WSL: missing first, then found behind "wsl:", and
  // its status check runs through wsl.exe.
  env.set("FAKECLI_WSL_EXE_E_SH_LC_COMMAND_V_OPENCLAW_OUT", "/home/u/.local/bin/openclaw\n");
  auto first = prepared("openclaw");
  EXPECT_EQ(first.Status, "missing");
  ASSERT_TRUE(waitFor([] { return !harness::wslLookupRunningForTest("openclaw"); }));
  auto m = prepared("openclaw");
  EXPECT_EQ(m.Status, "installed");
  EXPECT_EQ(m.Path, "wsl:/home/u/.local/bin/openclaw");
  env.set("FAKECLI_WSL_EXE_E_HOME_U_LOCAL_BIN_OPENCLAW_MODELS_STATUS_EXIT", "2");
  harness::reconcileOpenClawHealth(m);
  EXPECT_EQ(m.Health->AuthMode, "provider_config");
  bool viaWSL = false;
  for (auto& [kind, data] : env.logOf("wsl.exe"))
    viaWSL |= data == "-e /home/u/.local/bin/openclaw models status --json --check";
  EXPECT_TRUE(viaWSL);

  // Without wsl.exe nothing is asked.
  fakecli::FakeTools bare;
  harness::resetWSLCacheForTest();
  EXPECT_EQ(harness::wslCommandPath("openclaw"), "");
  EXPECT_FALSE(harness::wslLookupRunningForTest("openclaw"));
}

TEST(CredentialEnv, FilterAndCarry) {
  HarnessAdapterManifest m;
  m.EnvKeys = {" GOOD_KEY ", "OTHER", "PATH", "lower"};
  std::map<std::string, std::string> req = {
      {"GOOD_KEY", " v "}, {"OTHER", std::string(4097, 'x')}, {"PATH", "/evil"}, {"lower", "x"}, {"UNLISTED", "x"},
  };
  // The session host's rule refuses reserved names such as PATH.
  auto rule = [](std::string_view k) { return k != "PATH" && harness::envKeyAllowed(k); };
  auto out = harness::filterHarnessEnv(req, m, rule);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"GOOD_KEY", " v "}}));
  req["OTHER"] = std::string("a\0b", 3);
  req["GOOD_KEY"] = "";
  EXPECT_TRUE(harness::filterHarnessEnv(req, m, rule).empty());
  req["OTHER"] = std::string(4096, 'x');
  EXPECT_EQ(harness::filterHarnessEnv(req, m, rule), (std::map<std::string, std::string>{{"OTHER", req["OTHER"]}}));

  EXPECT_FALSE(harness::requestCarriesHarnessAuth({}, m));
  EXPECT_FALSE(harness::requestCarriesHarnessAuth({{"GOOD_KEY", "  "}}, m));
  EXPECT_TRUE(harness::requestCarriesHarnessAuth({{"GOOD_KEY", "k"}}, m));
}

TEST(HermesAuth, ProvidersAndPool) {
  fakecli::FakeTools env;
  env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_FALSE(harness::hermesProviderAuthed("zai"));
  env.writeHome(".local/share/hermes/auth.json", R"({"providers":{"zai":{"tokens":{"access_token":"a"}}}})");
  EXPECT_TRUE(harness::hermesProviderAuthed("zai"));
  // The first readable file decides.
  env.writeHome(".config/hermes/auth.json",
                R"({"providers":{"zai":{"tokens":{"access_token":"a"},"last_auth_error":{"relogin_required":true}}}})");
  EXPECT_FALSE(harness::hermesProviderAuthed("zai"));
  env.writeHome(".config/hermes/auth.json",
                R"({"providers":{"zai":{"access_token":"a","last_auth_error":{"relogin_required":true}}},
                    "credential_pool":{"zai":[{"refresh_token":""},{"refresh_token":"r"}]}})");
  EXPECT_TRUE(harness::hermesProviderAuthed("zai"));
  EXPECT_FALSE(harness::hermesProviderAuthed("other"));
  env.writeHome(".config/hermes/auth.json", "not json");
  EXPECT_FALSE(harness::hermesProviderAuthed("zai"));  // unparsable: no fallback to the next
}
