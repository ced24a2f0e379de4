#pragma once
// What a run line or a screen says about the hosted tool: its provider, a
// Codex run and its exit request, the Hermes conversation id on screen. None
// of these fails: text that says nothing gives the empty answer.
#include <string>
#include <string_view>

namespace harness {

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

}  // namespace harness
