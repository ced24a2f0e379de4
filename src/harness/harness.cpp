#include "harness/harness.hpp"

#include <re2/re2.h>

#include <algorithm>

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

namespace {
// The value class is the full model-id class: a value with "/" is replaced
// whole, never cut at the "/".
const RE2& modelFlagRE() {
  static const RE2 re(R"(((?:^|\s)(?:-m|--model)(?:\s+|=)[A-Za-z0-9][A-Za-z0-9._:/-]{0,126}))");
  return re;
}
}  // namespace

std::string applyHermesModelFlag(std::string_view runLine, std::string_view model) {
  std::string line(runLine);
  std::string m = safeModelID(model);
  if (util::trimSpace(line).empty() || m.empty()) return line;
  struct Match {
    size_t pos, len;
  };
  std::vector<Match> found;
  // Matched against the whole line, so "^" means its real start.
  re2::StringPiece text(line);
  size_t at = 0;
  re2::StringPiece piece;
  while (at <= line.size() && modelFlagRE().Match(text, at, line.size(), RE2::UNANCHORED, &piece, 1)) {
    found.push_back({size_t(piece.data() - line.data()), piece.size()});
    at = found.back().pos + std::max<size_t>(found.back().len, 1);
  }
  if (found.size() == 1) {
    std::string t(util::trimSpace(line.substr(found[0].pos, found[0].len)));
    if (t.ends_with(" " + m) || t.ends_with("\t" + m) || t.ends_with("=" + m)) return line;
  }
  if (found.empty()) return std::string(util::trimSpace(line)) + " -m " + m;
  std::string out = line.substr(0, found[0].pos);
  if (found[0].pos != 0) out += " ";
  out += "-m " + m;
  for (size_t i = 0; i < found.size(); ++i) {
    size_t from = found[i].pos + found[i].len;
    size_t to = i + 1 < found.size() ? found[i + 1].pos : line.size();
    out += line.substr(from, to - from);
  }
  return std::string(util::trimSpace(out));
}

std::vector<std::string> hermesModelEffortLevels(std::string_view, std::string_view) { return {}; }

std::string applyHermesRuntimeSelection(std::string_view runLine, std::string_view) { return std::string(runLine); }

std::pair<std::string, std::string> detectHermesRuntimeState(std::string_view) { return {}; }

}  // namespace harness
