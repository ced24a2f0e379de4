#pragma once
// What model and effort a running harness really uses: its status line and
// announcements on screen, its transcript, and the Codex configuration file.
// None of these fails: a missing file or a screen that says nothing gives
// the empty answer and the caller keeps what it had.
#include <string>
#include <string_view>
#include <utility>

namespace harness {

// The Claude Code model the screen shows last, "" when none.
std::string detectClaudeRuntimeModel(std::string_view screenText);
// The model of the last assistant record (side chains skipped) in the last
// 512 KiB of a Claude Code transcript, "" when none.
std::string claudeLastModel(const std::string& transcriptPath);
// A Claude Code resume line with the conversation's last model put into its
// "--model" flag (the line unchanged when nothing is known).
std::string claudeRefreshModel(std::string_view runLine, std::string_view workspace);
// (model, effort) of the last Gemini status line on screen, both "" when none.
std::pair<std::string, std::string> detectGeminiRuntimeState(std::string_view screenText);

// The Codex configuration file.
std::string codexConfigPath();
// The "model_reasoning_effort" of a Codex configuration when it is a known
// effort name, else "".
std::string parseCodexConfigEffort(std::string_view fileBytes);
// The reasoning effort of the Codex configuration ("" when none); cached
// process-wide for 5 s.
std::string codexConfigEffort();

}  // namespace harness
