// Install status, health and the live sign-in checks, against the fake tools.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/fakecli.hpp"
#include "harness/builtin_table.hpp"
#include "harness/harness.hpp"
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

TEST_F(Health, CodexLoginStatus) {
  fakecli::FakeTools env({"codex"});
  util::FakeClock clock;
  util::ScopedClock sc(clock);
  struct Case {
    const char* exit;
    const char* sleep;
    const char* state;
    const char* mode;
  } cases[] = {
      {"0", "", "ready", "cli_login"},
      {"1", "", "auth_required", "required"},
      // Past its 1.2 s limit: unknown, the probes' answer stands.
      {"0", "3", "auth_required", "required"},
  };
  for (const auto& c : cases) {
    harness::resetAuthCachesForTest();
    env.set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", c.exit);
    env.set("FAKECLI_CODEX_LOGIN_STATUS_SLEEP", c.sleep);
    auto m = prepared("codex");
    auto t0 = std::chrono::steady_clock::now();
    harness::reconcileCodexAuth(m);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "the check must stop at its limit";
    EXPECT_EQ(m.Health->State, c.state) << c.exit << "/" << c.sleep;
    EXPECT_EQ(m.Health->AuthMode, c.mode) << c.exit << "/" << c.sleep;
  }
  // A known signed-in answer is kept for 30 s, a negative one for 3 s.
  harness::resetAuthCachesForTest();
  env.set("FAKECLI_CODEX_LOGIN_STATUS_SLEEP", "");
  env.set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", "0");
  auto m = prepared("codex");
  EXPECT_EQ(harness::probeCodexLoginStatus(m.Path), (harness::AuthAnswer{true, true}));
  env.set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", "1");
  clock.advance(29s);
  EXPECT_TRUE(harness::probeCodexLoginStatus(m.Path).signedIn);
  clock.advance(2s);
  EXPECT_FALSE(harness::probeCodexLoginStatus(m.Path).signedIn);
  size_t runs = 0;
  for (auto& [kind, data] : env.logOf("codex")) runs += kind == "argv" && data == "login status";
  EXPECT_EQ(runs, 5u);  // three cases, then two checks of the cache test
}

TEST_F(Health, GeminiFirstListingAsksThenKnows) {
  fakecli::FakeTools env({"gemini"});
  env.set("FAKECLI_GEMINI_LIST_SESSIONS_EXIT", "0");
  auto m = prepared("gemini");
  harness::reconcileGeminiAuth(m);
  EXPECT_EQ(m.Health->State, "auth_required");  // the check runs in the background
  ASSERT_TRUE(waitFor([] { return !harness::geminiCheckRunningForTest(); }));
  auto again = prepared("gemini");
  harness::reconcileGeminiAuth(again);
  EXPECT_EQ(again.Health->State, "ready");
  EXPECT_EQ(again.Health->AuthMode, "cli_login");
}

TEST_F(Health, OpenClawAndCursor) {
  fakecli::FakeTools env({"openclaw", "cursor-agent"});
  struct Case {
    const char* exit;
    const char* sleep;
    bool authed;
    const char* message;
  } oc[] = {
      {"2", "", true, ""},
      {"0", "", true, ""},
      {"1", "", false, "OpenClaw needs setup or a usable model sign-in on this PC"},
      {"0", "4", false, "OpenClaw setup could not be verified on this PC; retry or open setup"},
  };
  for (const auto& c : oc) {
    harness::resetAuthCachesForTest();
    env.set("FAKECLI_OPENCLAW_MODELS_STATUS_EXIT", c.exit);
    env.set("FAKECLI_OPENCLAW_MODELS_STATUS_SLEEP", c.sleep);
    auto m = prepared("openclaw");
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
    const char* state;  // "" = health left as the probes made it
  } cc[] = {
      {"0", "Logged in as x", "ready"},
      {"1", "Error: Not Logged In\n", "auth_required"},
      {"0", "not logged in", "auth_required"},
      {"3", "something else", ""},
  };
  for (const auto& c : cc) {
    harness::resetAuthCachesForTest();
    env.set("FAKECLI_CURSOR_AGENT_STATUS_EXIT", c.exit);
    env.set("FAKECLI_CURSOR_AGENT_STATUS_ERR", c.out);
    auto m = prepared("cursor-agent");
    auto before = *m.Health;
    harness::reconcileCursorHealth(m);
    if (std::string(c.state).empty()) {
      EXPECT_EQ(*m.Health, before) << c.out;
    } else {
      EXPECT_EQ(m.Health->State, c.state) << c.out;
    }
    if (std::string(c.state) == "auth_required") {
      EXPECT_EQ(m.Health->Message, "Cursor Agent needs sign-in; Cursor desktop alone is not the Agent CLI login");
    }
  }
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
