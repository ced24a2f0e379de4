// Antigravity, Grok and the secondary tools' listings, and the background
// cache they share.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/fakecli.hpp"
#include "harness/background.hpp"
#include "harness/cli_catalogs.hpp"
#include "util/clock.hpp"

using namespace std::chrono_literals;
using harness::HarnessAdapterManifest;

namespace {

// Runs canned tool listings through the catalog parsers, then drives the hydrate functions against
// fake command-line tools. A hydrate call fills the manifest from what the background cache
// already holds and may start a refresh, so the tests hydrate, wait until the background work is
// idle, and hydrate again to see the result. FAKECLI_ variables set what a fake prints, how it
// exits and how long it sleeps, and its log shows how often it ran. The cache outlives a single
// test, so the tests that use it reset it first and last.
std::vector<std::string> ids(const std::vector<harness::ModelOption>& v) {
  std::vector<std::string> out;
  for (const auto& o : v) out.push_back(o.ID);
  return out;
}

// Health starts out as ready, so an auth_required state seen later can only come from the hydrate
// call under test.
HarnessAdapterManifest installed(const std::string& id, const std::string& path) {
  HarnessAdapterManifest m;
  m.ID = id;
  m.Status = "installed";
  m.Path = path;
  m.Health = harness::HarnessHealth{true, true, "not_required", "ready", "", ""};
  return m;
}

// The log holds entries of more than one kind. Only the argv entries are counted, one standing for
// one run.
size_t runsOf(const fakecli::FakeTools& env, const std::string& tool) {
  size_t n = 0;
  for (auto& [kind, data] : env.logOf(tool)) n += kind == "argv";
  return n;
}

}  // namespace

TEST(AgyCatalog, GroupsAndLabels) {
  // The three gemini-3.5-flash lines become one option, with its efforts sorted low, medium, high
  // although the listing has high before medium. The heading, llama-3, the blank line and the
  // second claude-sonnet-4-6 add nothing.
  auto models = harness::parseAgyCatalog(
      "Available models:\n gemini-3.5-flash-low\ngemini-3.5-flash-high\ngemini-3.5-flash-medium\n"
      "gemini-3.1-pro-low\ngemini-3.1-pro-high\ngpt-oss-120b-medium\ngpt-oss-120b-high\n"
      "claude-opus-4-6-thinking\nclaude-sonnet-4-6\ngemini-3-pro-preview\nllama-3\n\nclaude-sonnet-4-6\n");
  EXPECT_EQ(ids(models),
            (std::vector<std::string>{"gemini-3.5-flash", "gemini-3.1-pro", "gpt-oss-120b-medium",
                                      "claude-opus-4-6-thinking", "claude-sonnet-4-6", "gemini-3-pro-preview"}));
  EXPECT_EQ(models[0].Label, "Gemini 3.5 Flash");
  // The ID loses the effort suffix, but Arg stays a name from the listing, here the one for the
  // default effort.
  EXPECT_EQ(models[0].Arg, "gemini-3.5-flash-high");
  EXPECT_EQ(models[0].EffortLevels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(models[0].DefaultEffort, "high");
  EXPECT_EQ(models[1].EffortLevels, (std::vector<std::string>{"low", "high"}));
  // The gpt-oss pair is not folded into one option with efforts. Only the medium entry is kept
  // under its full id, and the suffix moves into the label, so there is no effort left to choose.
  EXPECT_EQ(models[2].Label, "GPT-OSS 120B \xC2\xB7 Medium");
  EXPECT_TRUE(models[2].EffortLevels.empty());
  EXPECT_EQ(models[3].Label, "Claude Opus 4.6 \xC2\xB7 Thinking");
  EXPECT_EQ(models[4].Label, "Claude Sonnet 4.6");
  // This name does not fit the patterns that get a readable label, so the raw id is shown instead.
  EXPECT_EQ(models[5].Label, "gemini-3-pro-preview");
}

TEST(GrokCatalog, DefaultsAndSignIn) {
  auto c = harness::parseGrokCatalog(
      "You are logged in.\n* grok-4.3 (default)\n  grok-4-1\ngrok-4.3\nDEFAULT MODEL: grok-4.5\n");
  // The star and the indent are stripped and the repeated grok-4.3 is dropped. The DEFAULT MODEL
  // line adds no option of its own.
  EXPECT_EQ(ids(c.models), (std::vector<std::string>{"grok-4.3", "grok-4-1"}));
  EXPECT_EQ(c.models[0].Label, "Grok 4.3");
  EXPECT_EQ(c.models[1].Label, "Grok 4.1");
  EXPECT_EQ(c.models[0].EffortLevels, (std::vector<std::string>{"none", "low", "medium", "high"}));
  EXPECT_EQ(c.models[0].DefaultEffort, "low");
  // The DEFAULT MODEL line outranks the (default) mark on grok-4.3, even though grok-4.5 is not
  // among the listed models.
  EXPECT_EQ(c.defaultModel, "grok-4.5");
  EXPECT_TRUE(c.signInKnown && c.signedIn);
  // Without a DEFAULT MODEL line the marked entry decides, and without a mark the first model
  // does.
  auto d = harness::parseGrokCatalog("grok-a\ngrok-b (default)\n");
  EXPECT_EQ(d.defaultModel, "grok-b");
  EXPECT_EQ(harness::parseGrokCatalog("grok-a\ngrok-b\n").defaultModel, "grok-a");
  // This text also contains the words "logged in", so the negative form has to be told apart from
  // the positive one.
  auto out = harness::parseGrokCatalog("Error: Not logged in\n");
  EXPECT_TRUE(out.signInKnown);
  EXPECT_FALSE(out.signedIn);
  std::string many;
  for (int i = 0; i < 300; ++i) many += "grok-" + std::to_string(i) + "\n";
  EXPECT_EQ(harness::parseGrokCatalog(many).models.size(), 256u);
}

TEST(GrokCatalog, NotLoggedInMarksTheHealthWhateverTheExit) {
  fakecli::FakeTools env({"grok"});
  harness::resetCLICatalogsForTest();
  env.set("FAKECLI_GROK_MODELS_OUT", "Not logged in\n");
  env.set("FAKECLI_GROK_MODELS_EXIT", "1");
  auto m = installed("grok", env.bin() + "/grok");
  // The cache was just reset, so this call can only start the run. The second call, after the
  // wait, carries the sign-in result into the manifest although the tool exited with 1.
  harness::hydrateGrokCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  harness::hydrateGrokCatalog(m);
  EXPECT_FALSE(m.Health->Authed);
  EXPECT_EQ(m.Health->State, "auth_required");
  EXPECT_EQ(m.Health->Message, "Grok CLI sign-in is required on this PC");
  EXPECT_TRUE(m.Models.empty());
  harness::resetCLICatalogsForTest();
}

TEST(SecondaryCatalogs, Parsers) {
  // The bullet is stripped and only the first word counts, less a trailing colon. That is why "bad
  // id!" yields the id "bad" instead of being refused.
  auto lines = harness::parseLineModelCatalog(
      "* model-a: fast\n- model-b and more\n> anthropic/claude-sonnet-4\n\nbad id!\nmodel-a\n");
  EXPECT_EQ(ids(lines), (std::vector<std::string>{"model-a", "model-b", "anthropic/claude-sonnet-4", "bad"}));

  auto oc = harness::parseOpenClawCatalog(
      R"({"models":[{"key":"openai/gpt-5","name":" GPT 5 ","tags":["default"]},{"key":"local"},{"key":"bad key!"},
                    {"key":"x/y","tags":["default"]}]})");
  // The entry "bad key!" is dropped because its key is no valid id.
  EXPECT_EQ(ids(oc.models), (std::vector<std::string>{"openai/gpt-5", "local", "x/y"}));
  EXPECT_EQ(oc.models[0].Provider, "openai");
  EXPECT_EQ(oc.models[0].Label, "GPT 5");
  EXPECT_EQ(oc.models[1].Provider, "local");
  // Two entries carry the default tag, and the later one wins.
  EXPECT_EQ(oc.defaultModel, "x/y");
  EXPECT_TRUE(harness::parseOpenClawCatalog("not json").models.empty());

  // Only lines between the Available Models and Model details headings are models, so gpt-4 under
  // Authentication is ignored, and "lonely" is dropped for having no label. Detail lines find
  // their model by label, without regard to case.
  auto droid = harness::parseDroidCatalog(
      "Usage: droid exec\nAvailable Models:\n  claude-sonnet-4-5  Claude Sonnet 4.5 (default)\n  gpt-5  GPT 5\n  "
      "lonely\n"
      "Model details:\n  - Claude Sonnet 4.5: reasoning supported: [low, medium, High, turbo]; default: Medium\n"
      "  - claude sonnet 4.5: again supported: [low, medium, high]; default: low\n"
      "Authentication:\n  gpt-4  ignored\n");
  EXPECT_EQ(ids(droid.models), (std::vector<std::string>{"claude-sonnet-4-5", "gpt-5"}));
  EXPECT_EQ(droid.models[0].Label, "Claude Sonnet 4.5");
  EXPECT_EQ(droid.defaultModel, "claude-sonnet-4-5");
  // A repeated detail line adds no level twice.
  EXPECT_EQ(droid.models[0].EffortLevels, (std::vector<std::string>{"low", "medium", "high"}));
  // The first detail line says Medium and the second says low, so the later default replaces the
  // earlier one.
  EXPECT_EQ(droid.models[0].DefaultEffort, "low");
}

TEST(SecondaryCatalogs, CacheRefreshAndRetry) {
  fakecli::FakeTools env({"opencode", "droid"});
  // Cache age follows this clock, which moves only on advance, so the 60 s and 5 s limits need no
  // real waiting. It is declared before the ScopedClock and therefore outlives it.
  util::FakeClock clock;
  util::ScopedClock sc(clock);
  harness::resetCLICatalogsForTest();
  env.set("FAKECLI_OPENCODE_MODELS_OUT", "m1\nm2\n");
  auto m = installed("opencode", env.bin() + "/opencode");
  harness::hydrateSecondaryCatalog(m);
  EXPECT_TRUE(m.Models.empty());        // the first lookup never waits
  harness::hydrateSecondaryCatalog(m);  // one refresh at a time
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  EXPECT_EQ(runsOf(env, "opencode"), 1u);
  // A new manifest has no models, so whatever appears in it next must come from the cache.
  m = installed("opencode", env.bin() + "/opencode");
  harness::hydrateSecondaryCatalog(m);
  EXPECT_EQ(ids(m.Models), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(m.DefaultModel, "m1");
  EXPECT_EQ(m.ModelCatalogSource, "opencode-models");

  // 59 s later nothing runs; at 60 s one refresh; a failure keeps the old
  // models and is retried 5 s later.
  env.set("FAKECLI_OPENCODE_MODELS_EXIT", "3");
  clock.advance(59s);
  harness::hydrateSecondaryCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  EXPECT_EQ(runsOf(env, "opencode"), 1u);
  clock.advance(1s);
  harness::hydrateSecondaryCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  EXPECT_EQ(runsOf(env, "opencode"), 2u);
  // The second run failed at 60 s. The new manifest shows that m1 and m2 were kept in the cache
  // and not merely left over in m.
  m = installed("opencode", env.bin() + "/opencode");
  harness::hydrateSecondaryCatalog(m);
  EXPECT_EQ(ids(m.Models), (std::vector<std::string>{"m1", "m2"}));
  // The fake clock now stands at 64 s, 4 s after the failure, so the count stays at 2. One more
  // second reaches the retry time and brings the third run.
  clock.advance(4s);
  harness::hydrateSecondaryCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  EXPECT_EQ(runsOf(env, "opencode"), 2u);
  clock.advance(1s);
  harness::hydrateSecondaryCatalog(m);
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  EXPECT_EQ(runsOf(env, "opencode"), 3u);

  // A late result for a path that changed meanwhile is dropped.
  env.set("FAKECLI_DROID_EXEC_OUT", "Available Models:\n  old-model  Old\n");
  env.set("FAKECLI_DROID_EXEC_SLEEP", "0.5");
  auto d = installed("droid", env.bin() + "/droid");
  harness::hydrateSecondaryCatalog(d);
  // The first run has started (and sleeps) before the path changes.
  for (int i = 0; i < 500 && runsOf(env, "droid") == 0; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one run must be under way here, or the late result this part is about would not exist.
  ASSERT_EQ(runsOf(env, "droid"), 1u);
  std::filesystem::create_directories(env.root() + "/other");
  // The same fake tool is reached through a second folder, so only the path in the manifest
  // differs.
  std::filesystem::create_symlink(fakecli::kitDir() + "/droid", env.root() + "/other/droid");
  std::filesystem::create_symlink(fakecli::kitDir() + "/fakecli.sh", env.root() + "/other/fakecli.sh");
  auto moved = installed("droid", env.root() + "/other/droid");
  // Changed only once the first run has logged its start, so old-model belongs to the old path and
  // new-model to the new one.
  env.set("FAKECLI_DROID_EXEC_OUT", "Available Models:\n  new-model  New\n");
  env.set("FAKECLI_DROID_EXEC_SLEEP", "0");
  harness::hydrateSecondaryCatalog(moved);
  // The wait covers the slow first run too, so its late result has had its chance to overwrite the
  // new one.
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(10s));
  moved = installed("droid", env.root() + "/other/droid");
  harness::hydrateSecondaryCatalog(moved);
  EXPECT_EQ(ids(moved.Models), (std::vector<std::string>{"new-model"}));
  harness::resetCLICatalogsForTest();
}
