/*
 * Cleans harness ids, maps them to providers, and edits a Hermes run line to name a chosen model
 * and provider. A runtime selection sets the model flag first, resolves the provider from the
 * model, then swaps the provider flag in the resulting line. Both edits find their flags in the
 * whole line and rebuild it from the text between the matches. Apart from that, the model and
 * effort last shown can be read back from screen text.
 */
#include "harness/harness.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "harness/hermes_catalog.hpp"
#include "harness/terminal_controls.hpp"
#include "util/strings.hpp"

namespace harness {

// Makes a lower-case id of letters, digits and single dashes: " My_Tool. v2 " gives "my-tool-v2".
// Characters outside the listed separators vanish without leaving a dash, so "a+b" gives "ab". The
// result may be empty.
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
    // The cut can fall right after a dash, which the trimming above came too early to remove.
    id.resize(64);
    while (!id.empty() && id.back() == '-') id.pop_back();
  }
  return id;
}

// The id is cleaned first, so "Claude Code" finds "claude-code" and gives "claude". An unknown id
// gives "".
std::string providerForHarnessID(std::string_view id) {
  static const std::pair<const char*, const char*> kBuiltin[] = {
      {"claude-code", "claude"},    {"codex", "openai"},
      {"gemini", "gemini"},         {"gemini-live", "gemini"},
      {"ollama", "ollama"},         {"grok", "grok"},
      {"powershell", "powershell"}, {"wsl-bash", "wsl"},
      {"droid", "droid"},           {"pi", "pi"},
      {"hermes", "hermes"},         {"agy", "gemini"},
      {"opencode", "opencode"},     {"openclaw", "openclaw"},
      {"cursor-agent", "cursor"},
  };
  std::string c = cleanHarnessID(id);
  for (auto& [hid, prov] : kBuiltin)
    if (c == hid) return prov;
  return "";
}

namespace {
// The provider flag, as one capturing group.
const RE2& providerFlagCaptureRE() {
  // The group takes in the blank before the flag, so the flag matches only at the start of a word
  // and is removed together with that blank.
  static const RE2 re(R"(((?:^|\s)--provider(?:\s+|=)[A-Za-z0-9:_-]+))");
  return re;
}
}  // namespace

// Reads the value of the first provider flag in lower case: "--provider=OpenAI" gives "openai".
// Without a flag the answer is "".
std::string hermesLaunchProvider(std::string_view runLine) {
  re2::StringPiece m;
  if (!RE2::PartialMatch(re2::StringPiece(runLine.data(), runLine.size()), providerFlagCaptureRE(), &m)) return "";
  std::string_view v = util::trimSpace(std::string_view(m.data(), m.size()));
  // Trimming has removed the leading blank, so the view starts exactly at the flag.
  v.remove_prefix(std::string_view("--provider").size());
  v = util::trimSpace(v);
  if (!v.empty() && v.front() == '=') v.remove_prefix(1);
  return util::toLower(util::trimSpace(v));
}

// Allows the same characters as the flag pattern, so a provider written into a line is found whole
// the next time.
bool validHermesProvider(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Removes every provider flag found and appends one at the end: "hermes --provider a -m x" with b
// gives "hermes -m x --provider b". An empty line or an invalid provider leaves the line as it
// was.
std::string applyHermesProviderSwap(std::string_view runLine, std::string_view provider) {
  std::string p(util::trimSpace(provider));
  if (!validHermesProvider(p) || runLine.empty()) return std::string(runLine);
  // Each flag goes with the blank in front of it; the blanks around it are
  // closed to one only where a flag stood, so spacing inside quoted
  // arguments elsewhere in the line stays as typed.
  std::string line(runLine), out;
  re2::StringPiece text(line);
  std::vector<std::pair<size_t, size_t>> flags;
  size_t at = 0;
  re2::StringPiece piece;
  while (at < line.size() && providerFlagCaptureRE().Match(text, at, line.size(), RE2::UNANCHORED, &piece, 1)) {
    size_t pos = size_t(piece.data() - line.data());
    flags.emplace_back(pos, pos + piece.size());
    at = std::max(pos + piece.size(), pos + 1);
  }
  // The text between flags, with the blanks on both sides of each removed
  // flag closed to one.
  size_t from = 0;
  auto segment = [&](size_t to) {
    std::string_view seg = std::string_view(line).substr(from, to - from);
    // A start above 0 means this piece follows a removed flag; the first piece keeps its leading
    // blanks.
    if (from > 0)
      while (!seg.empty() && seg.front() == ' ') seg.remove_prefix(1);
    out += seg;
  };
  for (const auto& [pos, end] : flags) {
    segment(pos);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += ' ';
    from = end;
  }
  segment(line.size());
  return std::string(util::trimSpace(out)) + " --provider " + p;
}

namespace {
// The value class is the full model-id class: a value with "/" is replaced
// whole, never cut at the "/".
const RE2& modelFlagRE() {
  static const RE2 re(R"(((?:^|\s)(?:-m|--model)(?:\s+|=)[A-Za-z0-9][A-Za-z0-9._:/-]{0,126}))");
  return re;
}
}  // namespace

// Puts the model where the first model flag stood and removes the others: "hermes --model a -v -m
// b" with c gives "hermes -m c -v". Without a flag it is appended, and a blank line or an unusable
// model changes nothing.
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
  // A single flag that already names the model is left in its own form, such as "--model=x". With
  // several flags the line is rebuilt even if one of them fits.
  if (found.size() == 1) {
    std::string t(util::trimSpace(line.substr(found[0].pos, found[0].len)));
    if (t.ends_with(" " + m) || t.ends_with("\t" + m) || t.ends_with("=" + m)) return line;
  }
  if (found.empty()) return std::string(util::trimSpace(line)) + " -m " + m;
  std::string out = line.substr(0, found[0].pos);
  // The match included the blank before the flag, so it is put back unless the flag opens the
  // line.
  if (found[0].pos != 0) out += " ";
  out += "-m " + m;
  for (size_t i = 0; i < found.size(); ++i) {
    size_t from = found[i].pos + found[i].len;
    size_t to = i + 1 < found.size() ? found[i + 1].pos : line.size();
    out += line.substr(from, to - from);
  }
  return std::string(util::trimSpace(out));
}

std::string applyHermesRuntimeSelection(std::string_view runLine, std::string_view model) {
  std::string line = applyHermesModelFlag(runLine, model);
  if (line.empty()) return line;
  std::string provider = hermesResolveProvider(model);
  // With no provider known for the model, a provider flag already in the line stays.
  return provider.empty() ? line : applyHermesProviderSwap(line, provider);
}

// Finds the model and reasoning effort last shown in the text; either is empty if not found.
// Control sequences are stripped first so that they cannot split the words the patterns look for.
std::pair<std::string, std::string> detectHermesRuntimeState(std::string_view screenText) {
  static const RE2 switched(R"((?im)\bModel switched(?:\s+to|:)\s*['\x60]?([A-Za-z0-9][A-Za-z0-9._-]*))");
  // "⚕" (U+2695), "│" (U+2502) and "·" (U+00B7) written as UTF-8.
  static const RE2 status(R"((?im)^\s*(?:⚕\s*)?([A-Za-z0-9][A-Za-z0-9._-]*)\s+(?:[│|]\s*(?:ctx\b|[0-9.]+[KMG]?/)"
                          R"([0-9.]+[KMG]?)|·\s*(?:[0-9]{1,3}%|--|[0-9]+(?:\.[0-9]+)?(?:ms|s|m|h|d))(?:\s|$)))");
  static const RE2 effort(
      R"((?im)\bReasoning effort set to\s*['\x60]?(none|minimal|low|medium|high|xhigh|max)['\x60]?)");
  std::string text = stripTerminalControls(screenText);
  std::string model;
  long bestStart = -1;
  for (const RE2* re : {&switched, &status}) {
    re2::StringPiece in(text), whole, cap;
    size_t at = 0;
    while (at <= text.size() && re->Match(in, at, text.size(), RE2::UNANCHORED, nullptr, 0)) {
      re2::StringPiece groups[2];
      if (!re->Match(in, at, text.size(), RE2::UNANCHORED, groups, 2)) break;
      long start = long(groups[0].data() - text.data());
      std::string cand = safeModelID(util::toLower(std::string_view(groups[1].data(), groups[1].size())));
      // The latest position wins across both patterns, so a status line below a switch message
      // overrides it. The word "hermes" is skipped because it can stand where a model name would.
      if (!cand.empty() && cand != "hermes" && start >= bestStart) {
        model = cand;
        bestStart = start;
      }
      // Moves on by at least one character, so the loop ends.
      at = size_t(start) + std::max<size_t>(groups[0].size(), 1);
    }
  }
  std::string eff;
  {
    // Each match overwrites the one before, which leaves the last effort on the screen.
    re2::StringPiece in(text), cap;
    while (RE2::FindAndConsume(&in, effort, &cap)) eff = util::toLower(std::string_view(cap.data(), cap.size()));
  }
  return {model, eff};
}

}  // namespace harness
