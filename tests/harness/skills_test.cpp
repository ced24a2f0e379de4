// Quick-launch skills: built-in tables, discovery in the tools' folders, and
// the split of a skill command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/fakecli.hpp"
#include "harness/skills.hpp"

namespace {
// Keeps the input order, so comparing the result with a list also checks the sorting.
std::vector<std::string> ids(const std::vector<harness::HarnessSkill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.ID);
  return out;
}
}  // namespace

TEST(Skills, BuiltinTables) {
  EXPECT_EQ(ids(harness::builtinSkillsFor("openclaw")),
            (std::vector<std::string>{"local", "tui", "agents", "doctor", "onboard"}));
  auto hermes = harness::builtinSkillsFor("hermes");
  // Stops the test here if the size is wrong, because the lines below index up to hermes[2].
  ASSERT_EQ(hermes.size(), 3u);
  EXPECT_EQ(hermes[0].Command, "hermes -m glm-5.2 --provider custom:zai-coding");
  EXPECT_TRUE(hermes[2].Mutating && hermes[2].NeedsInput);
  EXPECT_EQ(harness::builtinSkillsFor("codex")[1].Command, "codex exec {{task}}");
  for (const char* none : {"grok", "cursor-agent", "powershell", "my-tool"})
    EXPECT_TRUE(harness::builtinSkillsFor(none).empty()) << none;
}

TEST(Skills, ClaudeCommandsAndSkills) {
  fakecli::FakeTools env;
  env.writeHome(".claude/commands/review.md", "---\ndescription: 'Review the diff'\nname: ignored\n---\nbody\n");
  // The upper-case extension must still match, and the subfolder becomes a prefix, giving the
  // label "/sub:deep".
  env.writeHome(".claude/commands/sub/deep.MD", "no front matter\n");
  env.writeHome(".claude/commands/notes.txt", "---\ndescription: x\n---\n");
  env.writeHome(".claude/commands/sub:deep.md", "");  // the same canonical id as sub/deep
  env.writeHome(".claude/skills/pdf/SKILL.md", "---\nname: \"pdf-tools\"\ndescription: PDFs\n---\n");
  // A skill folder without SKILL.md is still listed, under its folder name as "/bare", while the
  // plain file on the next line is not a skill.
  env.writeHome(".claude/skills/bare/other.txt", "");
  env.writeHome(".claude/skills/file-not-folder", "");
  // A folder reached through a symlink is not walked.
  env.writeHome("elsewhere/secret.md", "---\ndescription: outside\n---\n");
  std::filesystem::create_directory_symlink(env.home() + "/elsewhere", env.home() + "/.claude/commands/linked");
  // An unreadable folder is skipped, the rest still listed.
  env.writeHome(".claude/commands/locked/x.md", "");
  ::chmod((env.home() + "/.claude/commands/locked").c_str(), 0);

  // Discovery must run while the folder is locked. The mode is put back straight after, before an
  // assertion can end the test and leave the folder unreadable.
  auto skills = harness::discoverClaude(env.home());
  ::chmod((env.home() + "/.claude/commands/locked").c_str(), 0755);
  std::vector<std::string> labels;
  for (const auto& s : skills) labels.push_back(s.Label);
  // The list is sorted by label. A skill takes its name from the front matter ("/pdf-tools", not
  // "/pdf"), but a command keeps its file name, so "name: ignored" has no effect on "/review".
  // Both files that map to "/sub:deep" stay in the list.
  std::vector<std::string> want = {"/bare", "/pdf-tools", "/review", "/sub:deep", "/sub:deep"};
  if (::geteuid() == 0) want.insert(want.begin() + 1, "/locked:x");  // root reads it anyway
  EXPECT_EQ(labels, want);
  auto review = std::find_if(skills.begin(), skills.end(), [](auto& s) { return s.Label == "/review"; });
  ASSERT_NE(review, skills.end());
  EXPECT_EQ(review->ID, "cmd-review");
  EXPECT_EQ(review->Description, "Review the diff");
  // The first line starts the tool and the rest is text to submit, the form splitSubmitTemplate
  // takes apart.
  EXPECT_EQ(review->Command, "claude\n/review {{task}}");
  EXPECT_EQ(review->Category, "workflow");
  EXPECT_EQ(review->Source, "discovered");
  EXPECT_FALSE(review->NeedsInput);
  auto pdf = std::find_if(skills.begin(), skills.end(), [](auto& s) { return s.Label == "/pdf-tools"; });
  EXPECT_EQ(pdf->ID, "skill-pdf-tools");
  EXPECT_EQ(pdf->Category, "skill");
  EXPECT_EQ(pdf->Description, "PDFs");
  auto deep = std::find_if(skills.begin(), skills.end(), [](auto& s) { return s.Label == "/sub:deep"; });
  // The colon is dropped in the ID although the label keeps it.
  EXPECT_EQ(deep->ID, "cmd-subdeep");
}

TEST(Skills, CapKeepsTheSmallestLabels) {
  fakecli::FakeTools env;
  for (int i = 0; i < 45; ++i) {
    char name[32];
    // Files are created from p44 down to p00, so creation order cannot pass for sorted order. With
    // 45 files and a cap of 40, p40 to p44 must be the ones left out.
    std::snprintf(name, sizeof name, "p%02d.md", 44 - i);
    env.writeHome(std::string(".codex/prompts/") + name, "");
  }
  harness::HarnessAdapterManifest codex;
  codex.ID = "codex";
  auto skills = harness::discoverSkillsFor(codex);
  ASSERT_EQ(skills.size(), 40u);
  EXPECT_EQ(skills.front().Label, "/p00");
  EXPECT_EQ(skills.back().Label, "/p39");
  EXPECT_EQ(skills.front().ID, "prompt-p00");
  EXPECT_EQ(skills.front().Command, "codex\n/p00 {{task}}");
}

TEST(Skills, GeminiAndOpencode) {
  fakecli::FakeTools env;
  env.writeHome(".gemini/commands/git/commit.toml", "description = \"x\"\n");
  env.writeHome(".gemini/commands/readme.md", "");
  auto g = harness::discoverGemini(env.home());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Label, "/git:commit");
  EXPECT_EQ(g[0].Command, "gemini\n/git:commit {{task}}");
  // The TOML file does have a description, but discovery leaves the field empty.
  EXPECT_EQ(g[0].Description, "");

  // A file that does not parse makes discovery fall back to config.json.
  env.writeHome(".config/opencode/opencode.json", "{not json");
  env.writeHome(".config/opencode/config.json",
                R"({"agent":{"review":{},"plan.v2":{},"x; rm -rf ~":{},"":{},"a b":{}}})");
  auto o = harness::discoverOpencode(env.home());
  // The name goes into the command line, so the empty name and those with spaces or a semicolon
  // are dropped. In the ID the dot of "plan.v2" becomes a dash.
  ASSERT_EQ(ids(o), (std::vector<std::string>{"agent-plan-v2", "agent-review"}));
  EXPECT_EQ(o[1].Command, "opencode run --agent review {{task}}");
  EXPECT_TRUE(o[1].NeedsInput);
  // A valid file without agents wins over the fallback.
  env.writeHome(".config/opencode/opencode.json", R"({"theme":"x"})");
  EXPECT_TRUE(harness::discoverOpencode(env.home()).empty());
}

TEST(Skills, FrontMatter) {
  fakecli::FakeTools env;
  struct Case {
    std::string text, name, desc;
  } cases[] = {
      {"\n---\ndescription: x\n---\n", "", ""},
      {"---\ndescription: \"'quoted'\"\nname: n\nname: later\n---\n", "later", "quoted"},
      {"---\ndescription: " + std::string(159, 'd') + "\xC3\xA9tail\n---\n", "", std::string(159, 'd')},
      // Sixty lines are examined, the 61st is not.
      {"---\n" + std::string(58, '\n') + "description: line60\n" + "description: line61\n", "", "line60"},
      {"---\nno colon here\n  Description : spaced  \n", "", "spaced"},
      {"---\nname: " + std::string(2 << 20, 'x') + "\n", "", ""},
  };
  // The cases pin these rules: the opening dashes must be on the very first line, nested quotes
  // are stripped, the last of two names wins, and a missing closing line is accepted. The long
  // description is cut at 159 bytes because the two-byte character after it would end at byte 161,
  // past a limit of 160, and must not be split.
  for (const auto& c : cases) {
    std::string p = env.writeHome("fm.md", c.text);
    auto [name, desc] = harness::frontmatterNameDesc(p);
    // Only the first 40 characters are printed, since one case is over 2 MiB long.
    EXPECT_EQ(name, c.name) << c.text.substr(0, 40);
    EXPECT_EQ(desc, c.desc) << c.text.substr(0, 40);
  }
  EXPECT_EQ(harness::frontmatterNameDesc(env.home() + "/missing.md"), (std::pair<std::string, std::string>{}));
}

TEST(Skills, SplitSubmitTemplate) {
  using P = std::pair<std::string, std::string>;
  // Without a newline the command comes back untouched, outer spaces included.
  EXPECT_EQ(harness::splitSubmitTemplate("  claude --x  "), (P{"  claude --x  ", ""}));
  // Only the first newline splits. Both parts are then trimmed at their ends, and later newlines
  // stay inside the second part.
  EXPECT_EQ(harness::splitSubmitTemplate(" claude \n /review {{task}} \nmore "),
            (P{"claude", "/review {{task}} \nmore"}));
  EXPECT_EQ(harness::splitSubmitTemplate("\n"), (P{"", ""}));
}
