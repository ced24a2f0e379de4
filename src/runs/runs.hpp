#pragma once
// What the session host calls of agent runs and conversation resume. None of
// these fails: an unknown harness, a missing file or an id of the wrong form
// gives the empty answer and the caller keeps what it had.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runs {

// Provider keyword of a run line and a second text (the shell), "" when none.
std::string providerFromRun(std::string_view runLine, std::string_view second);
// Provider keyword of free text, "" when none.
std::string providerFromText(std::string_view text);
// "exit", "quit", "/exit" or "/quit" (trimmed, any case).
bool isCodexExitRequest(std::string_view text);
// Harness id "codex" or provider "openai" (trimmed, any case).
bool isCodexRun(std::string_view harnessID, std::string_view provider);
// The last Hermes conversation id printed after "Session:", "" when none.
std::string scanHermesSessionID(std::string_view screenText);
// The reasoning effort of the Codex configuration ("" when none); cached
// process-wide for 5 s.
std::string codexConfigEffort();
// The nine effort names every reader accepts.
bool knownReasoningEffort(std::string_view name);

// A Claude Code resume line with the conversation's last model put into its
// "--model" flag (the line unchanged when nothing is known).
std::string claudeRefreshModel(std::string_view runLine, std::string_view workspace);
// The Claude Code model the screen shows last, "" when none.
std::string detectClaudeRuntimeModel(std::string_view screenText);
// (model, effort) of the last Gemini status line on screen, both "" when none.
std::pair<std::string, std::string> detectGeminiRuntimeState(std::string_view screenText);
// A Codex resume line whose rollout does not prove it loses "resume <id>";
// (line, changed).
std::pair<std::string, bool> sanitizeCodexResumeRun(std::string_view runLine, std::string_view workdir,
                                                    const std::vector<std::string>& transcripts);
// The command that resumes the session's conversation, "" when none applies.
std::string sessionResumeRun(std::string_view harnessID, std::string_view provider, std::string_view runLine,
                             std::string_view workdir, std::string_view hermesSessionID,
                             const std::vector<std::string>& transcripts);

}  // namespace runs
