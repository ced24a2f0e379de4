#include "harness/harness.hpp"

#include <re2/re2.h>

#include "util/strings.hpp"

namespace harness {

std::string cleanHarnessID(std::string_view text) {
  std::string s = util::toLower(util::trimSpace(text));
  if (s.empty()) return s;
  std::string id;
  bool sep = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
      sep = false;
    } else if (c == ' ' || c == '-' || c == '_' || c == '.' || c == '/') {
      if (!id.empty() && !sep) id += '-';
      sep = true;
    }
  }
  auto trimDashes = [](std::string& v) {
    size_t b = v.find_first_not_of('-');
    if (b == std::string::npos) {
      v.clear();
      return;
    }
    size_t e = v.find_last_not_of('-');
    v = v.substr(b, e - b + 1);
  };
  trimDashes(id);
  if (id.size() > 64) {
    id.resize(64);
    while (!id.empty() && id.back() == '-') id.pop_back();
  }
  return id;
}

std::string providerForHarnessID(std::string_view id) {
  static const std::pair<const char*, const char*> kBuiltin[] = {
      {"claude-code", "claude"}, {"codex", "openai"},   {"gemini", "gemini"},       {"gemini-live", "gemini"},
      {"ollama", "ollama"},      {"grok", "grok"},      {"powershell", "powershell"}, {"wsl-bash", "wsl"},
      {"droid", "droid"},        {"pi", "pi"},          {"hermes", "hermes"},       {"agy", "gemini"},
      {"opencode", "opencode"},  {"openclaw", "openclaw"}, {"cursor-agent", "cursor"},
  };
  std::string c = cleanHarnessID(id);
  for (auto& [hid, prov] : kBuiltin)
    if (c == hid) return prov;
  return "";
}

namespace {
const RE2& providerFlagRE() {
  static const RE2 re(R"((?:^|\s)--provider(?:\s+|=)[A-Za-z0-9:_-]+)");
  return re;
}
// The same flag as one capturing group, for reading its value.
const RE2& providerFlagCaptureRE() {
  static const RE2 re(R"(((?:^|\s)--provider(?:\s+|=)[A-Za-z0-9:_-]+))");
  return re;
}
}  // namespace

std::string hermesLaunchProvider(std::string_view runLine) {
  re2::StringPiece m;
  if (!RE2::PartialMatch(re2::StringPiece(runLine.data(), runLine.size()), providerFlagCaptureRE(), &m))
    return "";
  std::string_view v = util::trimSpace(std::string_view(m.data(), m.size()));
  v.remove_prefix(std::string_view("--provider").size());
  v = util::trimSpace(v);
  if (!v.empty() && v.front() == '=') v.remove_prefix(1);
  return util::toLower(util::trimSpace(v));
}

bool validHermesProvider(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string applyHermesProviderSwap(std::string_view runLine, std::string_view provider) {
  std::string p(util::trimSpace(provider));
  if (!validHermesProvider(p) || runLine.empty()) return std::string(runLine);
  std::string line(runLine);
  RE2::GlobalReplace(&line, providerFlagRE(), " ");
  line = std::string(util::trimSpace(line));
  while (line.find("  ") != std::string::npos) line = util::replaceAll(line, "  ", " ");
  return line + " --provider " + p;
}

std::vector<std::string> hermesModelEffortLevels(std::string_view, std::string_view) { return {}; }

std::string applyHermesRuntimeSelection(std::string_view runLine, std::string_view) { return std::string(runLine); }

std::pair<std::string, std::string> detectHermesRuntimeState(std::string_view) { return {}; }

std::pair<HarnessAdapterManifest, bool> findHarness(std::string_view) { return {HarnessAdapterManifest{}, false}; }

std::string applyModelFlag(std::string_view command, std::string_view, const HarnessAdapterManifest&) {
  return std::string(command);
}

std::map<std::string, std::string> filterHarnessEnv(const std::map<std::string, std::string>& requested,
                                                    const HarnessAdapterManifest& m,
                                                    bool (*keyAllowed)(std::string_view)) {
  std::map<std::string, std::string> out;
  for (const auto& raw : m.EnvKeys) {
    std::string key(util::trimSpace(raw));
    if (key.empty() || (keyAllowed && !keyAllowed(key))) continue;
    auto it = requested.find(key);
    if (it == requested.end()) continue;
    const std::string& v = it->second;
    if (v.empty() || v.size() > 4096 || v.find('\0') != std::string::npos) continue;
    out[key] = v;
  }
  return out;
}

}  // namespace harness
