// Model and effort flags of launch commands, and the Hermes model flag.
#include <gtest/gtest.h>

#include "harness/builtin_table.hpp"
#include "harness/harness.hpp"

using harness::HarnessAdapterManifest;

namespace {
// Checks how a launch line gains, keeps or swaps its model and effort flags. Many cases start from
// a built-in manifest, which this helper returns as a copy, so a test can change its template,
// args or levels without touching the table. An unknown id records a failure and yields an empty
// manifest, and the test goes on. Ids and args are checked first because the renderers depend on
// them: a value that fails leaves the launch line as it was.
HarnessAdapterManifest builtinManifest(const std::string& id) {
  for (auto& m : harness::builtinHarnesses())
    if (m.ID == id) return m;
  ADD_FAILURE() << id;
  return {};
}
}  // namespace

TEST(ModelChecks, IdsAndArgs) {
  // Surrounding blanks are trimmed, and 127 characters is the longest id accepted. A refused id
  // comes back empty. A leading dash is refused because the launched tool would read the value as
  // another flag.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-5.1-codex", "gpt-5.1-codex"},
           {"models/gemini-2.5-pro", "models/gemini-2.5-pro"},
           {" qwen3:32b ", "qwen3:32b"},
           {std::string(127, 'a'), std::string(127, 'a')},
           {std::string(128, 'a'), ""},
           {"-x", ""},
           {"a b", ""},
           {"a;rm", ""},
       })
    EXPECT_EQ(harness::safeModelID(in), want) << in;
  // An arg may hold spaces and parentheses, which an id may not, but stops at 64 characters. A
  // double quote is refused, since it would end the quotes of a template early.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Claude Sonnet 4.5 (Thinking)", "Claude Sonnet 4.5 (Thinking)"},
           {std::string(64, 'a'), std::string(64, 'a')},
           {std::string(65, 'a'), ""},
           {"a/b", ""},
           {"a\"b", ""},
       })
    EXPECT_EQ(harness::safeModelArg(in), want) << in;
  // Index 7 is the position just after "claude ". A match must end where a word ends, so opus is
  // not found inside opus4, and an empty flag gives -1 instead of matching at 0.
  EXPECT_EQ(harness::flagRenderIndex("claude --model opus", "--model opus"), 7);
  EXPECT_EQ(harness::flagRenderIndex("claude --model opus4", "--model opus"), -1);
  EXPECT_EQ(harness::flagRenderIndex("claude", ""), -1);
}

TEST(ModelFlag, RenderedOnceAndInPlace) {
  auto claude = builtinManifest("claude-code");
  EXPECT_EQ(harness::applyModelFlag("claude", "opus", claude), "claude --model opus");
  // Applying the same model again must not add a second flag, since stored lines can pass through
  // here repeatedly.
  EXPECT_EQ(harness::applyModelFlag("claude --model opus", "opus", claude), "claude --model opus");
  EXPECT_EQ(harness::applyModelFlag("claude", "bad model", claude), "claude");
  EXPECT_EQ(harness::applyModelFlag("   ", "opus", claude), "   ");
  EXPECT_EQ(harness::applyModelFlag("claude", "", claude), "claude");

  auto codex = builtinManifest("codex");
  // The line already carries the flag of this default model. Choosing o3 swaps it where it stands,
  // and words after it, such as x, keep their place.
  codex.DefaultModel = "gpt-5";
  EXPECT_EQ(harness::applyModelFlag("codex --no-alt-screen -m gpt-5", "o3", codex), "codex --no-alt-screen -m o3");
  EXPECT_EQ(harness::applyModelFlag("codex --no-alt-screen -m gpt-5 x", "o3", codex), "codex --no-alt-screen -m o3 x");

  // An arg goes into the flag; one with a space only into a quoting template.
  auto agy = builtinManifest("agy");
  EXPECT_EQ(harness::applyModelFlag("agy", "gemini-3.5-flash", agy), "agy --model \"gemini-3.5-flash-high\"");
  // The index relies on the order of the built-in table: entry 3 must be claude-sonnet-4-6, or the
  // expectations below test another model.
  agy.Models[3].Arg = "Claude Sonnet 4.6 (Thinking)";
  EXPECT_EQ(harness::applyModelFlag("agy", "claude-sonnet-4-6", agy), "agy --model \"Claude Sonnet 4.6 (Thinking)\"");
  // A copy, so that agy keeps its quoting template for the check further down. Without quotes a
  // shell would split this arg into four words, so no flag is rendered at all.
  auto unquoted = agy;
  unquoted.ModelFlagTemplate = "--model {{model}}";
  EXPECT_EQ(harness::applyModelFlag("agy", "claude-sonnet-4-6", unquoted), "agy");
  // An invalid stored arg renders nothing.
  agy.Models[3].Arg = "bad/arg";
  EXPECT_EQ(harness::applyModelFlag("agy", "claude-sonnet-4-6", agy), "agy");
  // No template: unchanged.
  EXPECT_EQ(harness::applyModelFlag("droid", "x", builtinManifest("droid")), "droid");
}

TEST(ModelFlag, HermesFlagIsRewrittenNotAppended) {
  auto hermes = builtinManifest("hermes");
  const std::string line = harness::hermesBuiltinLine();
  EXPECT_EQ(harness::applyModelFlag(line, "grok-4", hermes), "hermes -m grok-4 --provider custom:zai-coding");
  EXPECT_EQ(harness::applyModelFlag(line, "glm-5.2", hermes), line);
  // Both spellings, --model=a and -m b, count as the flag. In the first row the new flag takes the
  // place of the first one, the second is removed with its value, and x and y stay.
  struct Case {
    const char* line;
    const char* model;
    const char* want;
  } cases[] = {
      {"h --model=a x -m b y", "c", "h -m c x y"},
      {"h x", "m1", "h x -m m1"},
      {"   ", "m1", "   "},
      {"h -m a", "bad model", "h -m a"},
      // A value with "/" is replaced whole, never cut at the "/".
      {"h -m openrouter/x --provider p", "y", "h -m y --provider p"},
      {"-m a h", "b", "-m b h"},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::applyHermesModelFlag(c.line, c.model), c.want) << c.line;
}

TEST(EffortFlag, LevelsAndRendering) {
  auto agy = builtinManifest("agy");
  EXPECT_EQ(harness::normalizedReasoningEffort(" HIGH", agy), "high");
  // Being listed by the manifest is not enough: a level the code does not know is still turned
  // into an empty string.
  agy.EffortLevels.push_back("turbo");
  EXPECT_EQ(harness::normalizedReasoningEffort("turbo", agy), "");
  // Here the effort is part of the model name, so the suffix changes from -high to -low and no
  // --effort is added. A line without a model gets the flag, once.
  EXPECT_EQ(harness::applyReasoningEffort("agy --model \"gemini-3.6-flash-high\"", "low", agy),
            "agy --model \"gemini-3.6-flash-low\"");
  EXPECT_EQ(harness::applyReasoningEffort("agy", "low", agy), "agy --effort low");
  EXPECT_EQ(harness::applyReasoningEffort("agy --effort low", "low", agy), "agy --effort low");

  // Levels of a model: agy knows none for an unknown model; a harness
  // without a synced catalog falls back to its own; a synced catalog entry
  // without levels has none.
  EXPECT_TRUE(harness::reasoningLevelsFor("mystery", "", agy).empty());
  EXPECT_EQ(harness::reasoningLevelsFor("gemini-3.1-pro", "", agy), (std::vector<std::string>{"low", "high"}));
  HarnessAdapterManifest m;
  m.ID = "custom";
  m.EffortLevels = {"low", "high"};
  m.Models = {harness::ModelOption{"known", "", "", "", {}, ""}};
  EXPECT_EQ(harness::reasoningLevelsFor("mystery", "", m), m.EffortLevels);
  EXPECT_EQ(harness::reasoningLevelsFor("KNOWN", "", m), m.EffortLevels);
  // Until this is set, both the unknown model and the known one without levels take the harness's
  // own list. Afterwards the empty entry of "known" is final and "high" is dropped, while a run
  // that names no model still gets the harness's levels.
  m.ModelCatalogSynced = true;
  EXPECT_TRUE(harness::reasoningLevelsFor("known", "", m).empty());
  EXPECT_EQ(harness::normalizedRunReasoningEffort("known", "", "high", m), "");
  EXPECT_EQ(harness::normalizedRunReasoningEffort("", "", "High", m), "high");

  // Claude has an effort flag but no levels of its own here: nothing added.
  EXPECT_EQ(harness::applyReasoningEffort("claude", "high", builtinManifest("claude-code")), "claude");
  auto codex = builtinManifest("codex");
  codex.EffortLevels = {"low", "high"};
  // The shell removes the single quotes and passes the double ones on, so codex receives the value
  // as a quoted string.
  EXPECT_EQ(harness::applyReasoningEffort("codex", "high", codex), "codex -c 'model_reasoning_effort=\"high\"'");
}
