// The registry: the filled listing, lookups and the launch fill.
#include <gtest/gtest.h>

#include "fixtures/fakecli.hpp"
#include "harness/custom_harnesses.hpp"
#include "harness/harness.hpp"
#include "harness/install_status.hpp"
#include "util/json.hpp"

using harness::HarnessAdapterManifest;

namespace {

// Checks what the registry hands out: the full listing with status, health and skills, and the
// lookup of one harness for a launch. The tests set up fake tools first, add custom harnesses from
// JSON through this helper where they need them, and then list or look up. The fixture pins the
// sign-in answers, which are shared by the process and therefore put back afterwards. A failed
// ASSERT in the helper ends the helper alone, so the test itself runs on and fails later.
void install(const std::string& body) {
  auto m = harness::manifestFromJSON(json::parse(body)).value();
  ASSERT_TRUE(harness::normalizeHarnessManifest(m));
  ASSERT_TRUE(harness::installCustomHarness(m));
}

// A built-in and a custom harness may share an id, as codex does below, so the flag is needed to
// tell them apart. The pointer reaches into the list and is valid while that list lives; an
// unknown id gives nullptr.
const HarnessAdapterManifest* byID(const std::vector<HarnessAdapterManifest>& list, const std::string& id,
                                   bool builtin = true) {
  for (const auto& m : list)
    if (m.ID == id && m.Builtin == builtin) return &m;
  return nullptr;
}

class Registry : public ::testing::Test {
 protected:
  // The caches are cleared first, so that an answer kept from an earlier test cannot stand in for
  // the checks set here. Fixed answers keep the expected health independent of who is signed in on
  // this machine.
  void SetUp() override {
    harness::resetAuthCachesForTest();
    harness::resetWSLCacheForTest();
    harness::setAuthChecks({[](const std::string&) {
                              return harness::AuthAnswer{true, true};
                            },
                            [](const std::string&) {
                              return harness::AuthAnswer{true, true};
                            },
                            [](const std::string&) {
                              return harness::AuthAnswer{false, false};
                            },
                            {}});
  }
  // The checks outlive the fixture object, so later tests would otherwise inherit them.
  void TearDown() override { harness::setAuthChecks({}); }
};

}  // namespace

TEST_F(Registry, ListingOrderStatusSkillsAndFlags) {
  fakecli::FakeTools env({"claude", "codex", "gemini"});
  // This file is what becomes the skill "cmd-review" in the expectation below.
  env.writeHome(".claude/commands/review.md", "---\ndescription: r\n---\n");
  // No id is given, so it is derived from the name: "zeta tool" becomes zeta-tool and "Alpha"
  // becomes alpha. The third harness takes the id of a built-in one deliberately.
  install(R"({"name":"zeta tool","entrypoint":"zeta"})");
  install(R"({"name":"Alpha","entrypoint":"claude --x","skills":[{"id":"mine","label":"Mine","command":"claude"}]})");
  install(R"({"id":"codex","name":"My Codex","entrypoint":"codex"})");

  auto list = harness::allHarnesses();
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.Name);
  // Built-in harnesses come first, sorted by name, then the custom ones, sorted among themselves:
  // zeta tool was installed first and is still last.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Antigravity CLI", "Bash (login)", "ChatGPT", "Claude Code", "Cursor", "Droid",
                                      "Gemini", "Gemini Live", "Grok", "Hermes", "Local model", "OpenClaw", "OpenCode",
                                      "Pi", "PowerShell", "Alpha", "My Codex", "zeta tool"}));
  auto claude = byID(list, "claude-code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Status, "installed");
  EXPECT_TRUE(claude->HasDoneHook);
  EXPECT_TRUE(claude->HasResume);
  std::vector<std::string> skillIDs;
  for (const auto& s : claude->Skills) skillIDs.push_back(s.ID);
  EXPECT_EQ(skillIDs, (std::vector<std::string>{"new", "resume", "cmd-review"}));
  // The check replaced for this test says signed in.
  EXPECT_EQ(byID(list, "codex")->Health->State, "ready");
  auto grok = byID(list, "grok");
  // Grok is not among the fake tools. A harness whose command is not found stays in the list, but
  // offers neither skills nor resume.
  EXPECT_EQ(grok->Status, "missing");
  EXPECT_TRUE(grok->Skills.empty());
  EXPECT_FALSE(grok->HasResume);
  // A custom harness keeps its own skills and gets discovered ones only
  // under a discovering id; one whose command is not found is "custom".
  auto alpha = byID(list, "alpha", false);
  ASSERT_TRUE(alpha);
  // The entrypoint is "claude --x": its first word is the command that must be found, and claude
  // is among the fake tools.
  EXPECT_EQ(alpha->Status, "installed");
  ASSERT_EQ(alpha->Skills.size(), 1u);
  EXPECT_EQ(alpha->Skills[0].ID, "mine");
  EXPECT_EQ(byID(list, "zeta-tool", false)->Status, "custom");
  EXPECT_EQ(byID(list, "zeta-tool", false)->Health->State, "missing");
  EXPECT_TRUE(byID(list, "codex", false));
  EXPECT_EQ(byID(list, "gemini-live")->Status, "installed");  // the running executable
}

TEST_F(Registry, LookupPrefersBuiltinAndFillsForLaunch) {
  fakecli::FakeTools env({"codex"});
  install(R"({"id":"codex","name":"My Codex","entrypoint":"mycodex"})");
  install(R"({"name":"Zeta","entrypoint":"zeta"})");
  // Blanks and case are ignored. With two harnesses under this id, the built-in one must be
  // returned, although the custom one is installed as well.
  auto [codex, ok] = harness::findHarness(" CODEX ");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(codex.Builtin);
  EXPECT_EQ(codex.Name, "ChatGPT");
  EXPECT_EQ(codex.Status, "installed");
  EXPECT_EQ(codex.Health->State, "ready");
  EXPECT_TRUE(codex.Skills.empty());  // no skills for a launch
  // The display name works like the id. The second value says that the harness is known, not that
  // it can run: Claude Code is found here with status "missing".
  auto [claude, found] = harness::findHarness(" Claude Code ");
  EXPECT_TRUE(found);
  EXPECT_EQ(claude.ID, "claude-code");
  EXPECT_EQ(claude.Status, "missing");
  EXPECT_TRUE(harness::findHarness("gemini").second);  // hidden from listings only
  EXPECT_TRUE(harness::findHarness("zeta").second);
  // A miss gives false together with an empty manifest, so callers must look at the flag before
  // they use the first value.
  auto [none, nf] = harness::findHarness("nope");
  EXPECT_FALSE(nf);
  EXPECT_TRUE(none.ID.empty());
  EXPECT_FALSE(harness::findHarness("  ").second);

  // The shell harnesses are found through the bash and pwsh of the PATH.
  auto [bash, bf] = harness::findHarness("wsl-bash");
  ASSERT_TRUE(bf);
  EXPECT_EQ(bash.Status, "installed");
  EXPECT_EQ(bash.DefaultShell, "wsl");
}

TEST_F(Registry, ShellHarnessesFollowTheShellList) {
  fakecli::FakeTools env;
  harness::RegistryHost host;
  // The replaced list has a bash entry and none for pwsh, so the two shell harnesses must come out
  // differently.
  host.shells = [] {
    return std::vector<harness::ShellEntry>{{"cmd", "Default shell", "/bin/sh", "native"},
                                            {"bash", "Bash (login)", "/usr/bin/bash", "native"}};
  };
  harness::setRegistryHost(host);
  auto list = harness::allHarnesses();
  // The host is put back before the checks, so a failing check cannot leave it in place for later
  // tests. The listing is already filled and does not need it.
  harness::setRegistryHost({});
  EXPECT_EQ(byID(list, "wsl-bash")->Path, "/usr/bin/bash");
  // No "pwsh" entry: PowerShell is missing unless pwsh is on the PATH.
  if (harness::lookPathForSessions("pwsh").empty()) { EXPECT_EQ(byID(list, "powershell")->Status, "missing"); }
}
