/*
 * Checks which provider detectProvider() reads off a screen: blanks and decorating glyphs may come
 * before a banner, but ordinary text or a hyphen there, or different letter case, gives an empty
 * result, as does an empty screen.
 */
#include <gtest/gtest.h>

#include "session/provider_detect.hpp"

using namespace session;

TEST(DetectProvider, BannerLines) {
  struct Case {
    const char* screen;
    const char* want;
  } cases[] = {
      {"│ ✻ Welcome to Claude Code!", "claude"},
      {"\n\n   >_ OpenAI Codex (v0.40)\n", "codex"},
      {"  ▌ Gemini CLI v1", "gemini"},
      {"$ | » * Welcome to Claude Code", "claude"},
      {"\t✳ ✶ ✱ ❯ › # _ ┃ ▎Gemini CLI", "gemini"},
      // The first matching line, top to bottom, wins.
      {"OpenAI Codex\nWelcome to Claude Code", "codex"},
      {"text before Welcome to Claude Code", ""},
      {"Welcome to claude code", ""},
      {"- Gemini CLI", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectProvider(c.screen), c.want) << c.screen;
}
