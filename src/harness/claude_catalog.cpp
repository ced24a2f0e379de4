/*
 * Keeps one cached model catalog for Claude Code and answers from it without waiting for the CLI.
 * discoverClaudeCatalog() seeds the cache from the user's settings when the CLI path or config
 * folder changes, and starts a background refresh when the data is old. The refresh reads the help
 * text, merges in the settings and the versions seen in transcripts, and stores the result if the
 * cache still belongs to the same path and folder. One mutex guards the cache; the refresh does
 * its slow work before taking it.
 */
#include "harness/claude_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <re2/re2.h>

#include "harness/background.hpp"
#include "harness/cli_run.hpp"
#include "harness/model_flags.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {

using namespace std::chrono_literals;

namespace {

const char* kFamilies[] = {"haiku", "sonnet", "opus", "fable"};

// The expressions and tables here are never destroyed: a detached catalog
// refresh may still read them while the process exits.
const RE2& familyRE() {
  // The family word must not touch other letters: "claude-opus-4" matches, "opuscule" does not.
  // The second group holds the word.
  static const RE2& re = *new RE2("(?i)(^|[^a-z])(haiku|sonnet|opus|fable)([^a-z]|$)");
  return re;
}
const RE2& versionRE() {
  // A minor version has at most two digits and no digit may follow, which keeps dates out:
  // "claude-opus-4-1-20250805" gives 4 and 1, "claude-sonnet-4-20250514" gives only 4.
  static const RE2& re = *new RE2("(?i)(?:haiku|sonnet|opus|fable)[-_ ]+([0-9]+)(?:[-_.]([0-9]{1,2}))?([^0-9]|$)");
  return re;
}
// A line that starts with blanks and "--model ", as one group.
const RE2& helpModelRE() {
  static const RE2& re = *new RE2(R"(((?m)^\s+--model\s))");
  return re;
}
const RE2& quotedNameRE() {
  static const RE2& re = *new RE2("'([A-Za-z0-9][A-Za-z0-9._:-]{0,63})'");
  return re;
}
const RE2& transcriptModelRE() {
  static const RE2& re = *new RE2(R"re("model":"(claude-[A-Za-z0-9.\-]+)")re");
  return re;
}

// Stops after nine digits, so the value fits even a 32-bit long. Text without a leading digit
// gives 0.
long leadingNumber(std::string_view s) {
  long v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 9; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

std::string capitalized(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

// The fields below mu are read and written only while it is held. key ties the data to one CLI
// path and config folder, refreshing keeps a second refresh from starting, and at is when the last
// refresh ended, whether or not it brought new data.
struct ClaudeEntry {
  std::mutex mu;
  std::string key;
  util::SteadyTime at{};
  bool refreshed = false;
  bool refreshing = false;
  std::vector<ModelOption> models;
  std::vector<std::string> levels;
  std::string family, effort, source;
};
// Never destroyed: a background refresh may outlive the process's exit.
ClaudeEntry& entry() {
  static auto& e = *new ClaudeEntry;
  return e;
}

// Runs on a background thread. The help run may take up to 8 seconds and the transcripts are read
// from disk, so the lock is taken only after both.
void refreshClaudeCatalog(const std::string& path, const std::string& dir, const std::string& key) {
  auto help = runCLIHelp(8s, path);
  auto [models, levels] = parseClaudeHelpCatalog(help ? *help : std::string());
  auto [model, effort] = readClaudeConfiguredModel(dir);
  auto merged =
      claudeApplyVersionHints(mergeConfiguredClaudeModel(models, model, levels, effort), claudeSeenModelVersions(dir));
  auto& e = entry();
  std::lock_guard lk(e.mu);
  // The path or folder changed meanwhile, so this result describes another setup. refreshing is
  // left alone too, because it now belongs to the new key.
  if (e.key != key) return;
  e.refreshing = false;
  // Set after a failed help run as well, so a broken CLI is tried again after a minute and not on
  // each call.
  e.at = util::steadyNow();
  e.refreshed = true;
  // Without usable help the earlier models and source stay in place.
  if (help && (!merged.empty() || !levels.empty())) {
    e.models = std::move(merged);
    e.levels = levels;
    e.family = claudeFamilyOf(model);
    e.effort = effort;
    e.source = "claude-help";
  }
}

}  // namespace

std::string claudeFamilyOf(std::string_view text) {
  re2::StringPiece fam;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), familyRE(), nullptr, &fam)) return "";
  return util::toLower(std::string_view(fam.data(), fam.size()));
}

std::string claudeVersionOf(std::string_view text) {
  re2::StringPiece major, minor;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), versionRE(), &major, &minor)) return "";
  std::string v(major.data(), major.size());
  if (!minor.empty()) v += "." + std::string(minor.data(), minor.size());
  return v;
}

// Compares numbers, not text: "4.10" is newer than "4.9". A missing minor counts as 0, an empty
// version is older than any other, and equal versions give false.
bool claudeVersionNewer(std::string_view a, std::string_view b) {
  if (b.empty()) return !a.empty();
  if (a.empty()) return false;
  auto split = [](std::string_view v) {
    size_t dot = v.find('.');
    std::string_view mj = v.substr(0, dot);
    std::string_view mn = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    return std::pair<long, long>(leadingNumber(mj), leadingNumber(mn));
  };
  auto [am, an] = split(a);
  auto [bm, bn] = split(b);
  return am > bm || (am == bm && an > bn);
}

// "opus" with "4.1" gives "Opus 4.1"; without a version it gives "Opus · latest".
std::string claudeFamilyLabel(std::string_view family, std::string_view version) {
  if (family.empty()) return "";
  return capitalized(family) + (version.empty() ? std::string(" \xC2\xB7 latest") : " " + std::string(version));
}

// An id of no known family is built from its parts: "claude-foo-bar" becomes "Claude Foo Bar".
std::string claudeModelLabel(std::string_view id) {
  if (std::string f = claudeFamilyOf(id); !f.empty()) return claudeFamilyLabel(f, claudeVersionOf(id));
  std::string_view rest = id;
  if (rest.starts_with("claude-")) rest.remove_prefix(7);
  std::vector<std::string> pieces;
  for (const auto& p : util::split(rest, "-"))
    if (!p.empty()) pieces.push_back(capitalized(p));
  return "Claude " + util::join(pieces, " ");
}

std::string claudeConfigDirectory() {
  if (std::string c(util::trimSpace(env::get("CLAUDE_CONFIG_DIR"))); !c.empty()) return c;
  std::string home(util::trimSpace(util::homeDir()));
  return home.empty() ? "" : util::joinPath(home, ".claude");
}

// A missing, empty or malformed file gives two empty strings. A field of the wrong type, or an
// effort that is not a known one, empties only its own half of the pair.
std::pair<std::string, std::string> readClaudeConfiguredModel(const std::string& dir) {
  if (util::trimSpace(dir).empty()) return {};
  auto raw = util::readFile(util::joinPath(dir, "settings.json"), 1u << 20);
  if (!raw || raw->empty()) return {};
  json doc;
  try {
    doc = util::jsonRead(*raw).value();
  } catch (const std::exception&) { return {}; }
  if (!doc.is_object()) return {};
  std::string model, effort;
  if (auto it = doc.find("model"); it != doc.end() && it->is_string()) model = safeModelID(it->get<std::string>());
  if (auto it = doc.find("effortLevel"); it != doc.end() && it->is_string()) {
    std::string e = util::toLower(util::trimSpace(it->get<std::string>()));
    if (knownReasoningEfforts().count(e)) effort = e;
  }
  return {model, effort};
}

std::map<std::string, std::string> claudeSeenModelVersions(const std::string& dir) {
  std::map<std::string, std::string> seen;
  if (util::trimSpace(dir).empty()) return seen;
  namespace fs = std::filesystem;
  std::vector<std::pair<int64_t, std::string>> files;
  std::error_code ec;
  fs::directory_iterator projects(util::joinPath(dir, "projects"), fs::directory_options::skip_permission_denied, ec);
  if (ec) return seen;
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    // A separate error code for each project folder: one that cannot be read is skipped and the
    // outer walk goes on.
    std::error_code e2;
    if (!projects->is_directory(e2)) continue;
    fs::directory_iterator inner(projects->path(), fs::directory_options::skip_permission_denied, e2);
    if (e2) continue;
    for (; inner != fs::directory_iterator(); inner.increment(e2)) {
      if (e2) break;
      const auto& p = inner->path();
      if (p.extension() != ".jsonl") continue;
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The modification time in nanoseconds comes first in the pair, so the sort below can put
      // the newest files in front.
      files.emplace_back(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, p.string());
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Limits the work on a long history; older transcripts are not opened.
  if (files.size() > 40) files.resize(40);
  for (const auto& [mt, path] : files) {
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat above.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat fst;
    off_t size = ::fstat(fd, &fst) == 0 ? fst.st_size : 0;
    // Only the last 64 KiB are read: a file of 100000 bytes is read from offset 34464. If fstat
    // fails the size is 0, nothing is read and the file is skipped.
    off_t from = size > 65536 ? size - 65536 : 0;
    std::string tail(size_t(size - from), '\0');
    ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
    ::close(fd);
    if (got <= 0) continue;
    tail.resize(size_t(got));
    re2::StringPiece in(tail), cap;
    while (RE2::FindAndConsume(&in, transcriptModelRE(), &cap)) {
      std::string id = safeModelID(std::string_view(cap.data(), cap.size()));
      std::string fam = claudeFamilyOf(id), ver = claudeVersionOf(id);
      if (fam.empty() || ver.empty()) continue;
      // seen[fam] starts out empty for a new family, and any version is newer than that.
      if (claudeVersionNewer(ver, seen[fam])) seen[fam] = ver;
    }
  }
  for (auto it = seen.begin(); it != seen.end();) it = it->second.empty() ? seen.erase(it) : std::next(it);
  return seen;
}

std::pair<std::vector<ModelOption>, std::vector<std::string>> parseClaudeHelpCatalog(std::string_view help) {
  std::vector<ModelOption> models;
  std::vector<std::string> levels;
  re2::StringPiece text(help.data(), help.size()), m;
  if (RE2::PartialMatch(text, helpModelRE(), &m)) {
    size_t start = size_t(m.data() - help.data());
    // Names are looked for only in the 600 bytes from the --model line on, so quoted words further
    // down do not count.
    std::string_view window = help.substr(start, 600);
    std::map<std::string, std::string> noted;
    re2::StringPiece in(window.data(), window.size()), cap;
    while (RE2::FindAndConsume(&in, quotedNameRE(), &cap)) {
      std::string id = safeModelID(std::string_view(cap.data(), cap.size()));
      std::string fam = claudeFamilyOf(id);
      if (fam.empty()) continue;
      std::string ver = claudeVersionOf(id);
      if (claudeVersionNewer(ver, noted[fam])) noted[fam] = ver;
    }
    // Once the --model line is found, all four families are listed, even those the help does not
    // name. A family without a noted version is labelled "latest".
    for (const char* f : kFamilies) {
      ModelOption o;
      o.ID = f;
      o.Label = claudeFamilyLabel(f, noted[f]);
      models.push_back(std::move(o));
    }
  }
  std::string lower = util::toLower(help);
  size_t at = lower.find("--effort");
  if (at != std::string::npos) {
    // A view into lower, which has to outlive it.
    std::string_view w = std::string_view(lower).substr(at, 400);
    size_t open = w.find('(');
    // Without an opening parenthesis close is npos as well, and no levels are read. From "--effort
    // <level> (low, medium)" the pieces are "low" and "medium"; unknown words and repeats are
    // dropped.
    size_t close = open == std::string_view::npos ? open : w.find(')', open);
    if (close != std::string_view::npos) {
      for (const auto& piece : util::split(w.substr(open + 1, close - open - 1), ",")) {
        std::string l = util::toLower(util::trimSpace(piece));
        if (knownReasoningEfforts().count(l) && std::find(levels.begin(), levels.end(), l) == levels.end())
          levels.push_back(l);
      }
    }
  }
  for (auto& o : models) o.EffortLevels = levels;
  return {models, levels};
}

// Levels and default effort are overwritten on each model. A configured family that is not listed
// is appended; for a listed one only the label changes, and only if the id has a version:
// "claude-opus-4-1" turns "Opus · latest" into "Opus 4.1".
std::vector<ModelOption> mergeConfiguredClaudeModel(const std::vector<ModelOption>& models, std::string_view model,
                                                    const std::vector<std::string>& levels, std::string_view effort) {
  std::vector<ModelOption> out = models;
  for (auto& o : out) {
    o.EffortLevels = levels;
    o.DefaultEffort = std::string(effort);
  }
  std::string fam = claudeFamilyOf(model);
  if (fam.empty()) return out;
  auto it = std::find_if(out.begin(), out.end(), [&](const ModelOption& o) { return o.ID == fam; });
  if (it == out.end()) {
    ModelOption o;
    o.ID = fam;
    o.Label = claudeModelLabel(model);
    o.EffortLevels = levels;
    o.DefaultEffort = std::string(effort);
    out.push_back(std::move(o));
  } else if (std::string v = claudeVersionOf(model); !v.empty()) {
    it->Label = claudeFamilyLabel(fam, v);
  }
  return out;
}

std::vector<ModelOption> claudeApplyVersionHints(std::vector<ModelOption> models,
                                                 const std::map<std::string, std::string>& seen) {
  for (auto& o : models) {
    auto it = seen.find(o.ID);
    // The current version is read back out of the label, so a hint can only raise it: "Opus 4.1"
    // with 4.5 seen becomes "Opus 4.5", while 4.0 changes nothing. "Opus · latest" has no version
    // and takes any hint.
    if (it != seen.end() && claudeVersionNewer(it->second, claudeVersionOf(o.Label)))
      o.Label = claudeFamilyLabel(o.ID, it->second);
  }
  return models;
}

util::Result<std::string> runCLIHelp(std::chrono::milliseconds limit, const std::string& path) {
  util::ProcessOptions o;
  o.argv = {path, "--help"};
  o.timeout = limit;
  o.outputCap = kHarnessToolOutputCap;
  auto r = util::runProcess(o);
  if (!r.started) return util::fail(r.startError);
  // Tested before the exit status, so a run that was cut off is reported as a timeout.
  if (r.timedOut) return util::fail(path + " --help: timed out");
  if (!r.ok()) return util::fail(path + " --help: exit status " + std::to_string(r.exitCode));
  return r.out;
}

ClaudeCatalog discoverClaudeCatalog(const std::string& rawPath) {
  std::string path(util::trimSpace(rawPath));
  if (path.empty()) return {};
  std::string dir = claudeConfigDirectory();
  auto [model, effort] = readClaudeConfiguredModel(dir);
  // A path cannot contain a NUL, so two different pairs of path and folder cannot form the same
  // key.
  std::string key = path + std::string(1, '\0') + dir;
  std::string fam = claudeFamilyOf(model);
  auto& e = entry();
  std::lock_guard lk(e.mu);
  if (e.key != key) {
    e.key = key;
    e.at = {};
    e.refreshed = false;
    e.refreshing = false;
    // Until the first refresh succeeds, the catalog holds at most the configured family, without
    // effort levels.
    e.models = mergeConfiguredClaudeModel({}, model, {}, effort);
    e.levels.clear();
    e.family = fam;
    e.effort = effort;
    e.source = fam.empty() ? "" : "claude-settings";
  }
  // A newly configured family shows at once. A changed effort alone, or a model removed from the
  // settings, waits for the next successful refresh.
  if (!fam.empty() && fam != e.family) {
    e.models = mergeConfiguredClaudeModel(e.models, model, e.levels, effort);
    e.family = fam;
    e.effort = effort;
    e.source = "claude-settings";
  }
  bool stale = !e.refreshed || util::steadyNow() - e.at >= 60s;
  if (stale && !e.refreshing) {
    // Set before the thread starts. The lock is still held here, so even a quick refresh clears
    // the flag only after this call is done. If no thread starts, it is cleared at once and the
    // next call may try again.
    e.refreshing = true;
    if (!startBackground([path, dir, key] { refreshClaudeCatalog(path, dir, key); })) e.refreshing = false;
  }
  return {e.models, e.family, e.levels, e.effort, e.source};
}

void hydrateClaudeCatalog(HarnessAdapterManifest& m) {
  // Other harnesses, and a Claude Code that is not installed, keep their manifest as it is.
  if (m.ID != "claude-code" || m.Status != "installed") return;
  ClaudeCatalog c = discoverClaudeCatalog(m.Path);
  m.Models = std::move(c.models);
  m.DefaultModel = c.defaultModel;
  m.EffortLevels = std::move(c.effortLevels);
  m.DefaultEffort = c.defaultEffort;
  m.ModelCatalogSource = c.source;
  // True for data from the settings alone as well as from the help text.
  m.ModelCatalogSynced = !c.source.empty();
}

void resetClaudeCatalogForTest() {
  auto& e = entry();
  std::lock_guard lk(e.mu);
  // With the key empty, a refresh still under way finds a mismatch and drops its result.
  e.key.clear();
  e.at = {};
  e.refreshed = false;
  e.refreshing = false;
  e.models.clear();
  e.levels.clear();
  e.family.clear();
  e.effort.clear();
  e.source.clear();
}

}  // namespace harness
