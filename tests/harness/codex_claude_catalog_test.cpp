// The Codex and Claude Code model catalogs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/fakecli.hpp"
#include "harness/background.hpp"
#include "harness/claude_catalog.hpp"
#include "harness/codex_catalog.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using harness::HarnessAdapterManifest;

namespace {

// Checks how two model catalogs are put together from files and tool output. The Codex one is read
// from a model cache and a config file under a fake home, so rewriting a file shows at the next
// call. The Claude one combines the user's settings, model names seen in transcripts and the
// tool's help text, which is fetched in the background and cached per configuration folder. For
// that one the tests hydrate, wait for the background work, then hydrate a new manifest, and reset
// the cache at both ends.
std::string codexCache(const json& models) { return json{{"models", models}}.dump(); }

// The path may stay empty because the Codex catalog is read from files and the test needs no
// program for it.
HarnessAdapterManifest installedWithoutHealth(const std::string& id, const std::string& path = "") {
  HarnessAdapterManifest m;
  m.ID = id;
  m.Status = "installed";
  m.Path = path;
  return m;
}

// Joins id and label so that one comparison checks both, along with the order.
std::vector<std::string> labels(const std::vector<harness::ModelOption>& v) {
  std::vector<std::string> out;
  for (const auto& o : v) out.push_back(o.ID + "=" + o.Label);
  return out;
}

}  // namespace

TEST(CodexCatalog, CacheFileRules) {
  fakecli::FakeTools env;
  // With CODEX_HOME unset, the lookup falls back to .codex under the fake home, where the test
  // writes its files.
  env.set("CODEX_HOME", std::nullopt);
  // The entries cover one rule each. The hidden gpt-5 is skipped without claiming its slug, so the
  // second gpt-5 is used and the third is a duplicate. An 81-character name and a name with a tab
  // are refused, and those models show their slug instead. The slug with a space is dropped
  // altogether.
  json models = json::array({
      {{"slug", "gpt-5"}, {"visibility", " HIDE "}},
      {{"slug", "gpt-5"},
       {"display_name", "GPT-5"},
       {"supported_reasoning_levels",
        {{{"effort", "XHigh"}}, {{"effort", "high"}}, {{"effort", "HIGH"}}, {{"effort", "turbo"}}}},
       {"default_reasoning_level", "medium"}},
      {{"slug", "gpt-5"}, {"display_name", "again"}},
      {{"slug", "o3"},
       {"display_name", std::string(81, 'x')},
       {"default_reasoning_level", "high"},
       {"supported_reasoning_levels", {{{"effort", "low"}}, {{"effort", "high"}}}}},
      {{"slug", "tabbed"}, {"display_name", "a\tb"}},
      {{"slug", "bad slug!"}},
  });
  env.writeHome(".codex/models_cache.json", codexCache(models));
  // Only the top-level model line counts, so the gpt-5 inside the profile table must not win. The
  // trailing comment is cut off the value.
  env.writeHome(".codex/config.toml", "# top\nmodel = \"o3\" # the usual one\n[profiles.x]\nmodel = \"gpt-5\"\n");
  auto c = harness::discoverCodexCatalog();
  ASSERT_TRUE(c.found);
  EXPECT_EQ(labels(c.models), (std::vector<std::string>{"gpt-5=GPT-5", "o3=o3", "tabbed=tabbed"}));
  // The cache's own order is kept. HIGH repeats high once lowercased, and turbo is not a known
  // level.
  EXPECT_EQ(c.models[0].EffortLevels, (std::vector<std::string>{"xhigh", "high"}));
  EXPECT_EQ(c.models[0].DefaultEffort, "");  // medium is not among its levels
  EXPECT_EQ(c.defaultModel, "o3");

  auto m = installedWithoutHealth("codex");
  harness::hydrateCodexCatalog(m);
  EXPECT_EQ(m.ModelCatalogSource, "codex-model-cache");
  EXPECT_TRUE(m.ModelCatalogSynced);
  EXPECT_EQ(m.DefaultModel, "o3");
  // The manifest's own efforts come from the default model o3, not from the first model in the
  // list.
  EXPECT_EQ(m.EffortLevels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(m.DefaultEffort, "high");

  // A configured model the cache does not list: no default, the first
  // model's efforts.
  env.writeHome(".codex/config.toml", "model = \"unknown\"\n");
  m = installedWithoutHealth("codex");
  harness::hydrateCodexCatalog(m);
  EXPECT_EQ(m.DefaultModel, "");
  EXPECT_EQ(m.EffortLevels, (std::vector<std::string>{"xhigh", "high"}));

  // Exactly 4 MiB is read; one byte more empties the catalog fields.
  std::string body = codexCache(json::array({{{"slug", "big"}}}));
  // Spaces after the JSON keep it valid, so the size alone decides. The body is padded to exactly
  // 4,194,304 bytes.
  body.append((4u << 20) - body.size(), ' ');
  env.writeHome(".codex/models_cache.json", body);
  EXPECT_TRUE(harness::discoverCodexCatalog().found);
  env.writeHome(".codex/models_cache.json", body + " ");
  // The manifest still holds the models from the call above, so this also shows that a failed read
  // clears old fields and does not just leave them alone.
  harness::hydrateCodexCatalog(m);
  EXPECT_TRUE(m.Models.empty());
  EXPECT_FALSE(m.ModelCatalogSynced);
  EXPECT_EQ(m.ModelCatalogSource, "");

  // 300 visible models: the first 256.
  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back({{"slug", "m" + std::to_string(i)}});
  env.writeHome(".codex/models_cache.json", codexCache(many));
  EXPECT_EQ(harness::discoverCodexCatalog().models.size(), 256u);
}

TEST(CodexCatalog, ConfiguredModelLine) {
  fakecli::FakeTools env;
  // An empty want means that no usable model was found. A model line inside a table is not read,
  // and the key "models" is not taken for "model". A first model line with a bad id ends the
  // search, so the valid "c" after it is not used.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"model = \"gpt-5\" # note\n", "gpt-5"},
      {"model='x' \n", ""},  // quotes other than double stay, and fail the check
      {"[t]\nmodel = \"gpt-5\"\n", ""},
      {"Model = \"a\"\nmodel=\"b#c\"\n", ""},  // the first `model` line decides; "b#c" is no model id
      {"models = \"a\"\nmodel = b\n", "b"},
      {"model = \"bad id\"\nmodel = \"c\"\n", ""},
  };
  for (const auto& c : cases) {
    std::string p = env.writeHome("config.toml", c.text);
    EXPECT_EQ(harness::readCodexConfiguredModel(p), c.want) << c.text;
  }
}

TEST(ClaudeCatalog, FamiliesVersionsAndLabels) {
  // The family must be a whole word in any letter case, so "Sonnet" matches and "sonnets" does
  // not.
  EXPECT_EQ(harness::claudeFamilyOf("claude-opus-4-1"), "opus");
  EXPECT_EQ(harness::claudeFamilyOf("Sonnet"), "sonnet");
  EXPECT_EQ(harness::claudeFamilyOf("sonnets"), "");
  // Up to two number parts form the version, and an eight-digit date is not one of them:
  // 4-5-20250929 gives 4.5, and 4-20250514 gives just 4.
  EXPECT_EQ(harness::claudeVersionOf("claude-sonnet-4-5-20250929"), "4.5");
  EXPECT_EQ(harness::claudeVersionOf("claude-opus-4-20250514"), "4");
  EXPECT_EQ(harness::claudeVersionOf("Sonnet 4.5"), "4.5");
  // Parts are compared as numbers, since as text "4.10" would sort before "4.9". An empty version
  // is older than a known one.
  EXPECT_TRUE(harness::claudeVersionNewer("4.10", "4.9"));
  EXPECT_FALSE(harness::claudeVersionNewer("4.5", "4.5"));
  EXPECT_TRUE(harness::claudeVersionNewer("1", ""));
  EXPECT_FALSE(harness::claudeVersionNewer("", "1"));
  // With no version known, the label says latest after a middle dot.
  EXPECT_EQ(harness::claudeFamilyLabel("haiku", ""), "Haiku \xC2\xB7 latest");
  EXPECT_EQ(harness::claudeModelLabel("claude-opus-4-1"), "Opus 4.1");
  // A name outside the known families is split at its hyphens and each word is capitalised.
  EXPECT_EQ(harness::claudeModelLabel("claude-instant-x"), "Claude Instant X");
}

TEST(ClaudeCatalog, HelpTexts) {
  std::string help =
      "Usage: claude [options]\n"
      "  --model <model>   Model for the session. Provide an alias ('sonnet' or 'opus') or a full name\n"
      "                    (e.g. 'claude-sonnet-4-5-20250929').\n"
      "  --effort <level>  Effort (low, Medium, high, turbo)\n";
  auto [models, levels] = harness::parseClaudeHelpCatalog(help);
  // The help names only sonnet and opus, yet all four families come back in a fixed order, which
  // later index checks rely on. The dated full name gives sonnet its version.
  EXPECT_EQ(labels(models), (std::vector<std::string>{"haiku=Haiku \xC2\xB7 latest", "sonnet=Sonnet 4.5",
                                                      "opus=Opus \xC2\xB7 latest", "fable=Fable \xC2\xB7 latest"}));
  // Medium is lowercased and turbo is dropped, and the same levels are copied to the models.
  EXPECT_EQ(levels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(models[2].EffortLevels, levels);
  EXPECT_TRUE(harness::parseClaudeHelpCatalog("no options here").first.empty());

  // The real help text of the tool, captured by scripts/capture-cli-help.sh.
  auto real = util::readFile(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/cli-help/claude.txt");
  ASSERT_TRUE(real) << "captured help missing";
  auto [realModels, realLevels] = harness::parseClaudeHelpCatalog(*real);
  std::vector<std::string> ids;
  for (const auto& o : realModels) ids.push_back(o.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"haiku", "sonnet", "opus", "fable"}));
  EXPECT_EQ(realLevels, (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  // The Codex help is not parsed here. The test only makes sure that the captured text exists and
  // still mentions the model option.
  auto codexHelp = util::readFile(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/cli-help/codex.txt");
  ASSERT_TRUE(codexHelp);
  EXPECT_NE(codexHelp->find("--model"), std::string::npos);
}

TEST(ClaudeCatalog, SettingsAndTranscripts) {
  fakecli::FakeTools env;
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  const std::string dir = env.home() + "/.claude";
  env.writeHome(".claude/settings.json", R"({"model":"claude-opus-4-1","effortLevel":" High "})");
  // The effort is trimmed and lowercased, so " High " is returned as high.
  EXPECT_EQ(harness::readClaudeConfiguredModel(dir), (std::pair<std::string, std::string>{"claude-opus-4-1", "high"}));
  // The configured model lands on its family's entry, index 2, whose label then carries the
  // version 4.1 and whose default effort is the configured one.
  auto merged = harness::mergeConfiguredClaudeModel(harness::parseClaudeHelpCatalog("  --model x ('opus')\n").first,
                                                    "claude-opus-4-1", {"low", "high"}, "high");
  EXPECT_EQ(merged[2].Label, "Opus 4.1");
  EXPECT_EQ(merged[2].DefaultEffort, "high");

  // Transcripts raise a label, never lower it; only the 40 newest count.
  env.writeHome(".claude/projects/p1/a.jsonl", R"({"message":{"model":"claude-opus-4-5-20251101"}})"
                                               "\n"
                                               R"({"model":"claude-opus-4-5"})"
                                               "\n"
                                               R"({"model":"claude-sonnet-3-7"})");
  // This older opus must not displace the 4.5 from the other project, in whichever order the files
  // are read.
  env.writeHome(".claude/projects/p2/b.jsonl", R"({"model":"claude-opus-4"})");
  auto seen = harness::claudeSeenModelVersions(dir);
  EXPECT_EQ(seen["opus"], "4.5");
  EXPECT_EQ(seen["sonnet"], "3.7");
  auto hinted = harness::claudeApplyVersionHints(merged, seen);
  // The seen 4.5 is newer than the configured 4.1, so the label moves up.
  EXPECT_EQ(hinted[2].Label, "Opus 4.5");
  // Set above the 3.7 from the transcripts, to show that a lower version leaves the label as it
  // is.
  merged[1].Label = "Sonnet 4.6";
  EXPECT_EQ(harness::claudeApplyVersionHints(merged, seen)[1].Label, "Sonnet 4.6");
}

TEST(ClaudeCatalog, SettingsFirstThenTheHelpInTheBackground) {
  fakecli::FakeTools env({"claude"});
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  util::FakeClock clock;
  util::ScopedClock sc(clock);
  harness::resetClaudeCatalogForTest();
  env.set("FAKECLI_CLAUDE_HELP_OUT", "  --model <m>  e.g. 'claude-sonnet-4-5'\n  --effort <e> (low, high)\n");
  const std::string path = env.bin() + "/claude";

  // No configured model and no help yet: nothing, not synced.
  auto m = installedWithoutHealth("claude-code", path);
  // Starts the first help run, whose result is visible only after the wait.
  harness::hydrateClaudeCatalog(m);
  EXPECT_TRUE(m.Models.empty());
  EXPECT_FALSE(m.ModelCatalogSynced);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  m = installedWithoutHealth("claude-code", path);
  harness::hydrateClaudeCatalog(m);
  EXPECT_EQ(m.ModelCatalogSource, "claude-help");
  // The help names a sonnet model only, but the list still holds the four families.
  EXPECT_EQ(m.Models.size(), 4u);
  EXPECT_EQ(m.EffortLevels, (std::vector<std::string>{"low", "high"}));

  // A new configuration folder is a new key: the settings answer first.
  env.set("CLAUDE_CONFIG_DIR", env.home() + "/other");
  env.writeHome("other/settings.json", R"({"model":"sonnet"})");
  m = installedWithoutHealth("claude-code", path);
  // Only the configured family is listed for now. This call also starts a help run for the new
  // folder, the second run in total.
  harness::hydrateClaudeCatalog(m);
  EXPECT_EQ(m.ModelCatalogSource, "claude-settings");
  EXPECT_EQ(labels(m.Models), (std::vector<std::string>{"sonnet=Sonnet \xC2\xB7 latest"}));
  EXPECT_TRUE(m.ModelCatalogSynced);
  EXPECT_EQ(m.DefaultModel, "sonnet");
  // That second run has to finish before the tool is told to fail below, or the folder would have
  // no help result to keep.
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));

  // Fresh for 60 s: a failing tool changes nothing until then, and a failed
  // refresh keeps the old value.
  env.set("FAKECLI_CLAUDE_HELP_EXIT", "1");
  clock.advance(59s);
  harness::hydrateClaudeCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  size_t runs = 0;
  for (auto& [kind, data] : env.logOf("claude")) runs += kind == "argv";
  // One run for each of the two configuration folders, and none added at 59 s.
  EXPECT_EQ(runs, 2u);
  clock.advance(1s);
  harness::hydrateClaudeCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  runs = 0;
  for (auto& [kind, data] : env.logOf("claude")) runs += kind == "argv";
  // At 60 s the entry is due again, so a third run starts, and this one fails.
  EXPECT_EQ(runs, 3u);
  m = installedWithoutHealth("claude-code", path);
  harness::hydrateClaudeCatalog(m);
  EXPECT_EQ(m.ModelCatalogSource, "claude-help");
  // The version can only come from the second run's help text, so the failed third run did not
  // erase it.
  EXPECT_EQ(m.Models[1].Label, "Sonnet 4.5");
  harness::resetClaudeCatalogForTest();
}
