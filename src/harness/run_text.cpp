/*
 * Reads hints from run lines, free text and screen text by searching for keywords and patterns.
 * The two provider functions lower the text and return at the first keyword found, so the order of
 * their tests is part of the result. They keep separate lists, and a change to one does not reach
 * the other.
 */
#include "harness/run_text.hpp"

#include <re2/re2.h>

#include "util/strings.hpp"

namespace harness {
namespace {
bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }
}  // namespace

// Tools that can run other vendors' models are tested before the model names: "opencode --model
// claude-x" gives "opencode", not "claude".
std::string providerFromRun(std::string_view runLine, std::string_view second) {
  // The blank between the two texts keeps a keyword from forming across their border.
  std::string t = util::toLower(util::trimSpace(std::string(runLine) + " " + std::string(second)));
  if (t.empty()) return "";
  if (has(t, "openclaw")) return "openclaw";
  if (has(t, "opencode")) return "opencode";
  if (has(t, "droid")) return "droid";
  if (has(t, "hermes")) return "hermes";
  if (has(t, "claude")) return "claude";
  if (has(t, "codex") || has(t, "chatgpt") || has(t, "openai")) return "openai";
  if (has(t, "gemini")) return "gemini";
  if (has(t, "grok") || has(t, "xai-oauth")) return "grok";
  if (has(t, "glm") || has(t, "z.ai") || has(t, "bigmodel.cn") || has(t, "zai")) return "glm";
  if (has(t, "ollama") || has(t, "llama")) return "ollama";
  return "";
}

std::string providerFromText(std::string_view text) {
  std::string t = util::toLower(text);
  if (has(t, "openclaw")) return "openclaw";
  if (has(t, "droid")) return "droid";
  // Such a short name counts only as a whole word set off by spaces, so "api key" does not match.
  if (t == "pi" || has(t, " pi ") || t.starts_with("pi ") || t.ends_with(" pi")) return "pi";
  if (has(t, "hermes")) return "hermes";
  if (has(t, "opencode")) return "opencode";
  if (has(t, "cursor")) return "cursor";
  if (has(t, "grok")) return "grok";
  if (has(t, "claude")) return "claude";
  if (has(t, "codex") || has(t, "openai") || has(t, "gpt")) return "openai";
  if (has(t, "gemini")) return "gemini";
  if (has(t, "ollama") || has(t, "llama") || has(t, "local")) return "ollama";
  if (has(t, "powershell") || has(t, "pwsh")) return "powershell";
  if (has(t, "wsl") || has(t, "bash") || has(t, "zsh")) return "wsl";
  return "";
}

bool isCodexExitRequest(std::string_view text) {
  std::string t = util::toLower(util::trimSpace(text));
  return t == "exit" || t == "quit" || t == "/exit" || t == "/quit";
}

bool isCodexRun(std::string_view harnessID, std::string_view provider) {
  // providerFromRun answers "openai" for a Codex line, which is why that provider counts here.
  return util::equalFold(util::trimSpace(harnessID), "codex") || util::equalFold(util::trimSpace(provider), "openai");
}

std::string scanHermesSessionID(std::string_view screenText) {
  static const RE2 re(R"(Session:\s*([0-9]{8}_[0-9]{6}_[0-9a-fA-F]{4,16}))");
  re2::StringPiece in(screenText.data(), screenText.size());
  // Each match moves the input past itself, so the value left at the end is the one lowest on the
  // screen.
  std::string id, last;
  while (RE2::FindAndConsume(&in, re, &id)) last = id;
  return last;
}

}  // namespace harness
