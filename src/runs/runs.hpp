#pragma once
// What the session host calls of agent runs and conversation resume. The
// pure text rules are complete; transcript-reading helpers answer their least
// result until agent runs and resume are built.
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

// Placeholders with the least answer until resume is built:
// the run line unchanged.
std::string claudeRefreshModel(std::string_view runLine, std::string_view workspace);
// "" (no model detected).
std::string detectClaudeRuntimeModel(std::string_view screenText);
// (model, effort), both empty.
std::pair<std::string, std::string> detectGeminiRuntimeState(std::string_view screenText);
// (run line unchanged, false).
std::pair<std::string, bool> sanitizeCodexResumeRun(std::string_view runLine, std::string_view workdir,
                                                    const std::vector<std::string>& transcripts);
// "" (nothing to resume).
std::string sessionResumeRun(std::string_view harnessID, std::string_view provider, std::string_view runLine,
                             std::string_view workdir, std::string_view hermesSessionID,
                             const std::vector<std::string>& transcripts);

}  // namespace runs
