/*
 * Checks two text lookups that need no session or console: whether a command line resumes one
 * particular conversation, and which line starts a provider's program. Both work from fixed
 * inputs, so the cases are independent of each other.
 */
#include <gtest/gtest.h>

#include "session/launch_lines.hpp"
#include "session/resume_line.hpp"

// Case, outer blanks and an executable suffix don't matter, but a complete id does: one extra
// character after it, or a three-character tail where four pass, makes the line an ordinary
// command.
TEST(ResumeLine, Classifier) {
  const char* uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string line;
    bool resume;
  } cases[] = {
      {std::string("codex resume ") + uuid, true},
      {std::string("  CODEX.EXE RESUME ") + uuid + "  ", true},
      {"codex resume --last", false},
      {std::string("codex --resume ") + uuid, false},
      {std::string("claude --resume ") + uuid, true},
      {std::string("claude.cmd --model opus --RESUME ") + uuid, true},
      {"claude --continue now", false},
      {std::string("claude --resume ") + uuid + "x", false},
      {std::string("claude --resume"), false},
      {std::string("gemini -y --resume ") + uuid, true},
      {"hermes -r 20250101_120000_abcd", true},
      {"hermes.bat --model m --resume 20250101_120000_0123456789abcdef", true},
      {"hermes -r 20250101_120000_abc", false},
      {"hermes -r 2025010_120000_abcd", false},
      {std::string("opencode --resume ") + uuid, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session::isConversationResumeCommand(c.line), c.resume) << c.line;
}

// An alias may map to another program's name. Unknown names give an empty line, and matching is
// case-sensitive here, unlike in the classifier.
TEST(LaunchLines, BareProgramNames) {
  EXPECT_EQ(session::providerLaunchCommand("codex"), "codex");
  EXPECT_EQ(session::providerLaunchCommand("openai"), "codex");
  EXPECT_EQ(session::providerLaunchCommand("claude"), "claude");
  EXPECT_EQ(session::providerLaunchCommand("gemini"), "gemini");
  EXPECT_EQ(session::providerLaunchCommand("grok"), "grok --no-alt-screen");
  EXPECT_EQ(session::providerLaunchCommand("ollama"), "ollama");
  EXPECT_EQ(session::providerLaunchCommand("hermes"), "hermes -m glm-5.2 --provider custom:zai-coding");
  EXPECT_EQ(session::providerLaunchCommand("powershell"), "");
  EXPECT_EQ(session::providerLaunchCommand("Claude"), "");
}
