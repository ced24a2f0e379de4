/*
 * Derives facts about an agent run from plain text: the provider from a launch line or free text,
 * the session id from a screen, and the reasoning effort from Codex's config file. The provider
 * lookups are ordered substring tests on lowercased text, where the first hit wins and an empty
 * string means nothing matched. Most functions keep no state between calls; the configured effort
 * is the exception, cached behind a mutex.
 */
#include "runs/runs.hpp"

#include <re2/re2.h>

#include <chrono>
#include <mutex>

#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace runs {
namespace {
bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }
}  // namespace

// Order decides when several names occur: "opencode" with "openai/gpt-5" gives "opencode", because
// the launched tool is tested before the model vendor. The joining space keeps a name from forming
// across the two arguments.
std::string providerFromRun(std::string_view runLine, std::string_view second) {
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
  // Two letters would match inside many words, so "pi" counts only when set off by spaces or the
  // ends of the text: "run pi now" matches, "pip install" does not.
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
  // Either argument is enough. The provider is compared with "openai" because the lookups above
  // return that for Codex, never "codex".
  return util::equalFold(util::trimSpace(harnessID), "codex") || util::equalFold(util::trimSpace(provider), "openai");
}

std::string scanHermesSessionID(std::string_view screenText) {
  static const RE2 re(R"(Session:\s*([0-9]{8}_[0-9]{6}_[0-9a-fA-F]{4,16}))");
  re2::StringPiece in(screenText.data(), screenText.size());
  // Each match moves the view past itself, so the id lowest in the text wins; with no match the
  // result stays empty.
  std::string id, last;
  while (RE2::FindAndConsume(&in, re, &id)) last = id;
  return last;
}

// Case-sensitive, so callers lowercase first.
bool knownReasoningEffort(std::string_view name) {
  static const char* kNames[] = {"off", "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

namespace {
std::string readCodexConfigEffort() {
  std::string dir(util::trimSpace(env::get("CODEX_HOME")));
  if (dir.empty()) {
    std::string home = util::homeDir();
    if (home.empty()) return "";
    dir = util::joinPath(home, ".codex");
  }
  auto data = util::readFile(util::joinPath(dir, "config.toml"), 4u << 20);
  if (!data) return "";
  static const RE2 re(R"(^model_reasoning_effort\s*=\s*["']?([A-Za-z]+)["']?)");
  for (const auto& raw : util::split(*data, "\n")) {
    std::string_view line = util::trimSpace(raw);
    // In TOML, keys after a table header belong to that table, so only a top-level setting counts.
    if (line.starts_with("[")) break;
    if (line.empty() || line.starts_with("#")) continue;
    std::string v;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &v)) {
      v = util::toLower(v);
      // The first matching line settles it: "High" becomes "high", while an unknown word gives an
      // empty string and later lines are not read.
      return knownReasoningEffort(v) ? v : "";
    }
  }
  return "";
}
}  // namespace

std::string codexConfigEffort() {
  static std::mutex mu;
  static std::string cached;
  static util::SteadyTime at{};
  static bool have = false;
  std::lock_guard lk(mu);
  auto now = util::steadyNow();
  // The separate flag lets an empty result be cached too. The lock is held through the file read,
  // so concurrent callers wait and share one read; an edit to the file may take up to five seconds
  // to show.
  if (have && now - at < std::chrono::seconds(5)) return cached;
  cached = readCodexConfigEffort();
  at = now;
  have = true;
  return cached;
}

std::string claudeRefreshModel(std::string_view runLine, std::string_view) { return std::string(runLine); }
std::string detectClaudeRuntimeModel(std::string_view) { return ""; }
std::pair<std::string, std::string> detectGeminiRuntimeState(std::string_view) { return {}; }
std::pair<std::string, bool> sanitizeCodexResumeRun(std::string_view runLine, std::string_view,
                                                    const std::vector<std::string>&) {
  return {std::string(runLine), false};
}
std::string sessionResumeRun(std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view, const std::vector<std::string>&) {
  return "";
}

}  // namespace runs
