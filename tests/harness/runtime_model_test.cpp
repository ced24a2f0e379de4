// The model and effort a running harness shows on screen, in its transcript
// and in the Codex configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/resume.hpp"
#include "harness/runtime_model.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// Serves as both the transcript's file name and the --resume argument, which is how
// claudeRefreshModel gets from a command line to the file.
const std::string kModelU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Creates the parent folders first, since an ofstream does not. The stream is a temporary that
// closes at the end of its statement, so the body is on disk before the caller reads it, and a
// second call replaces the old content.
void writeTranscript(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

TEST(RuntimeModel, ClaudeScreen) {
  struct Case {
    std::string screen, want;
  } cases[] = {
      {"Current model: claude-sonnet-4-5\n...\n\x1b[2mOpus 4.1 · 12%\x1b[0m ctx", "claude-opus-4-1"},
      {"Sonnet 4 | ctx", "claude-sonnet-4"},
      {"Sonnet 4 is great", ""},
      {"Model is: `Claude-Haiku-3.5`", "claude-haiku-3.5"},
      {"Opus 4.1 · 12%\nCurrent model: Sonnet 4.5", "claude-sonnet-4-5"},
      {"nothing here", ""},
  };
  // When a screen shows two models the later one wins: the first case ends on the Opus status
  // line, the fifth on "Current model: Sonnet 4.5". A bare model name followed by ordinary words
  // is not a match.
  for (const auto& c : cases) EXPECT_EQ(harness::detectClaudeRuntimeModel(c.screen), c.want) << c.screen;
}

TEST(RuntimeModel, GeminiStatusLine) {
  EXPECT_EQ(harness::detectGeminiRuntimeState("x\n  Gemini 2.5 Flash Lite • high\n"),
            std::make_pair(std::string("gemini-2.5-flash-lite"), std::string("high")));
  EXPECT_EQ(harness::detectGeminiRuntimeState("? for shortcuts  Gemini 3.1 Pro | low | 2 tasks running\n"),
            std::make_pair(std::string("gemini-3.1-pro"), std::string("low")));
  // Here neither half is reported; the model is not returned alone without an effort.
  EXPECT_EQ(harness::detectGeminiRuntimeState("Gemini 2.5 Pro · max\n"), std::make_pair(std::string(), std::string()));
}

TEST(RuntimeModel, ClaudeTranscriptAndRefresh) {
  TempDir d;
  env::ScopedOverride home("HOME", d.path);
  env::ScopedOverride a("QZ_CLAUDE_RESUME", std::nullopt);
  env::ScopedOverride b("QZ_CLAUDE_MODEL", std::nullopt);
  std::string ws = d / "w";
  std::string file = harness::claudeProjectDir(ws) + "/" + kModelU1 + ".jsonl";
  // The wanted model is on the first line, so the lookup has to get past an assistant line without
  // a model, a sidechain line and a user line.
  writeTranscript(file, R"({"type":"assistant","message":{"model":"claude-opus-4-1"}})"
                        "\n"
                        R"({"type":"assistant","message":{"role":"assistant"}})"
                        "\n"
                        R"({"type":"assistant","isSidechain":true,"message":{"model":"claude-haiku-4-5"}})"
                        "\n"
                        R"({"type":"user"})"
                        "\n");
  EXPECT_EQ(harness::claudeLastModel(file), "claude-opus-4-1") << "sidechain lines are skipped";
  EXPECT_EQ(harness::claudeLastModel(d / "missing"), "");

  std::string line = "claude --resume " + kModelU1;
  EXPECT_EQ(harness::claudeRefreshModel(line, ws), line + " --model claude-opus-4-1");
  // An existing --model value is replaced where it stands, and the double space after it shrinks
  // to one.
  EXPECT_EQ(harness::claudeRefreshModel(line + " --model opus  -x", ws), line + " --model claude-opus-4-1 -x");
  EXPECT_EQ(harness::claudeRefreshModel("claude --model opus", ws), "claude --model opus") << "not a resume";
  env::ScopedOverride off("QZ_CLAUDE_MODEL", "0");
  EXPECT_EQ(harness::claudeRefreshModel(line, ws), line);
}

TEST(RuntimeModel, CodexConfigEffort) {
  EXPECT_EQ(harness::parseCodexConfigEffort("# c\nmodel = \"x\"\nmodel_reasoning_effort = \"XHigh\" # hi\n"), "xhigh");
  EXPECT_EQ(harness::parseCodexConfigEffort("[profiles.a]\nmodel_reasoning_effort = \"high\"\n"), "");
  // The first value is not accepted and gives an empty result; the valid 'low' after it does not
  // stand in.
  EXPECT_EQ(harness::parseCodexConfigEffort("model_reasoning_effort = 'fast'\nmodel_reasoning_effort = 'low'\n"), "");

  TempDir d;
  env::ScopedOverride codexHome("CODEX_HOME", d.path);
  util::FakeClock fake;
  util::ScopedClock use(fake);
  writeTranscript(d / "config.toml", "model_reasoning_effort = \"high\"\n");
  fake.advance(std::chrono::seconds(60));  // past any earlier test's cache
  EXPECT_EQ(harness::codexConfigEffort(), "high");
  writeTranscript(d / "config.toml", "model_reasoning_effort = \"low\"\n");
  // One second after the first read the cached value still holds; five more make six, past the 5 s
  // limit, so the file is read again.
  fake.advance(std::chrono::seconds(1));
  EXPECT_EQ(harness::codexConfigEffort(), "high") << "read once within 5 s";
  fake.advance(std::chrono::seconds(5));
  EXPECT_EQ(harness::codexConfigEffort(), "low");
}

}  // namespace
