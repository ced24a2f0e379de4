/*
 * Finds the model or effort in use from three sources: screen text, a Claude transcript and the
 * Codex configuration. Screen text is stripped of terminal controls before patterns are matched,
 * and the last usable match wins. claudeRefreshModel ties the transcript reader to a resume line
 * by taking the id from the line, finding the file and writing the model back. The configured
 * effort sits in a process-wide cache behind a mutex.
 */
#include "harness/runtime_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <re2/re2.h>

#include "harness/conversation_id.hpp"
#include "harness/model_flags.hpp"
#include "harness/resume.hpp"
#include "harness/terminal_controls.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

// One model sighting: where its match starts in the stripped text, which pattern found it, and the
// model name.
struct found {
  size_t pos;
  int order;
  std::string model;
};

// Every match of `re` (with `n` groups) over `text`, by start position.
template <typename F>
void eachMatch(const RE2& re, std::string_view text, int n, F f) {
  re2::StringPiece in(text.data(), text.size());
  std::vector<re2::StringPiece> g(size_t(n) + 1);
  // The whole text is passed with a start offset, not a cut-off remainder, so "^" and "\b" still
  // see the character before it.
  size_t at = 0;
  while (at <= text.size() && re.Match(in, at, text.size(), RE2::UNANCHORED, g.data(), n + 1)) {
    f(size_t(g[0].data() - text.data()), g);
    size_t next = size_t(g[0].data() - text.data()) + g[0].size();
    // An empty match would be found again at the same place forever, so the search moves on by
    // one.
    at = g[0].empty() ? next + 1 : next;
  }
}

std::string sv(const re2::StringPiece& p) { return std::string(p.data(), p.size()); }

}  // namespace

// Gathers the sightings of three patterns in one list and picks the one furthest down. They run
// one after another, so list order is not screen order and positions have to be compared.
std::string detectClaudeRuntimeModel(std::string_view screenText) {
  static const RE2 explicitID(R"re((?im)\b(?:Current\s+model|Model\s+is)\s*:\s*[`'"]?(claude-[A-Za-z0-9.\-]+))re");
  static const RE2 explicitFamily(
      R"re((?im)\b(?:Current\s+model|Model\s+is)\s*:\s*[`'"]?(Haiku|Sonnet|Opus|Fable)\s+([0-9]+(?:\.[0-9]+)?)\b)re");
  // The name must be followed by a separator and a figure with a unit, or "ctx". "Opus 1.2 | 35%"
  // counts, while a sentence that merely mentions "Opus 1.2" does not.
  static const RE2 statusLine(
      R"re((?im)\b(Haiku|Sonnet|Opus|Fable)\s+([0-9]+(?:\.[0-9]+)?)\s*[·•|]\s*(?:[0-9]+(?:\.[0-9]+)?(?:[a-z]+|%)|ctx\b))re");
  std::string text = harness::stripTerminalControls(screenText);
  std::vector<found> all;
  eachMatch(explicitID, text, 1, [&](size_t pos, auto& g) { all.push_back({pos, 0, util::toLower(sv(g[1]))}); });
  auto family = [&](int order) {
    return [&all, order](size_t pos, auto& g) {
      // Builds an id from the display name: "Opus 1.2" becomes "claude-opus-1-2".
      all.push_back({pos, order, "claude-" + util::toLower(sv(g[1])) + "-" + util::replaceAll(sv(g[2]), ".", "-")});
    };
  };
  eachMatch(explicitFamily, text, 2, family(1));
  eachMatch(statusLine, text, 2, family(2));
  const found* best = nullptr;
  for (const auto& f : all) {
    // A rejected name is skipped before the comparison, so an earlier usable one can still win.
    if (harness::safeModelID(util::toLower(f.model)).empty()) continue;
    if (!best || f.pos > best->pos || (f.pos == best->pos && f.order >= best->order)) best = &f;
  }
  return best ? util::toLower(best->model) : "";
}

std::string claudeLastModel(const std::string& transcriptPath) {
  int fd = ::open(transcriptPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0) {
    off_t want = std::min<off_t>(st.st_size, 524288);
    data.resize(size_t(want));
    size_t got = 0;
    // Only the tail is read: for 600000 bytes, 524288 are wanted and reading starts at 75712. The
    // first line may then be cut, which does no harm because lines are searched as text and not
    // parsed.
    off_t from = st.st_size - want;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    data.resize(got);
  }
  ::close(fd);
  static const RE2 model(R"re("model":"(claude-[A-Za-z0-9.\-]+)")re");
  auto lines = util::split(data, "\n");
  // Goes from the end, so the first hit is the newest. An assistant record without a "claude-"
  // model is passed over and the search goes on to older ones.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& l = *it;
    bool assistant =
        l.find(R"("role":"assistant")") != std::string::npos || l.find(R"("type":"assistant")") != std::string::npos;
    if (!assistant || l.find(R"("isSidechain":true)") != std::string::npos) continue;
    std::string id;
    if (RE2::PartialMatch(l, model, &id)) return id;
  }
  return "";
}

// Expects a line that already holds "--resume <id>", as claudeResumeRun builds it. "claude
// --resume <id> -x" becomes "claude --resume <id> --model m -x". A changed line is rejoined with
// single blanks; an unchanged one comes back exactly as given.
std::string claudeRefreshModel(std::string_view runLine, std::string_view workspace) {
  std::string line(runLine);
  if (env::get("QZ_CLAUDE_RESUME") == "0" || env::get("QZ_CLAUDE_MODEL") == "0") return line;
  auto w = util::fields(util::trimSpace(line));
  if (w.empty() || !(w[0] == "claude" || w[0] == "claude.cmd" || w[0] == "claude.exe")) return line;
  static const RE2 resume(R"(--resume\s+([0-9a-fA-F-]{36}))");
  std::string id;
  // The pattern checks only length and characters, so 36 dashes would pass it; the UUID check
  // settles the shape before the id becomes a file name.
  if (!RE2::PartialMatch(line, resume, &id) || !isConversationUUID(id)) return line;
  std::string dir = claudeProjectDir(workspace);
  if (dir.empty()) return line;
  std::string model = claudeLastModel(util::joinPath(dir, id + ".jsonl"));
  if (model.empty()) return line;
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "--model") {
      w[i + 1] = model;
      return util::join(w, " ");
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < w.size(); ++i) {
    out.push_back(w[i]);
    // The model goes in after the word that follows "--resume"; placed any earlier it would part
    // the flag from its id.
    if (i > 0 && w[i - 1] == "--resume") {
      out.push_back("--model");
      out.push_back(model);
    }
  }
  return util::join(out, " ");
}

std::pair<std::string, std::string> detectGeminiRuntimeState(std::string_view screenText) {
  // The pattern has to fill a whole screen line, so a model named inside a sentence is not taken
  // for the status line.
  static const RE2 status(
      R"re((?im)^[ \t]*(?:\?\s+for shortcuts[ \t]+)?(Gemini\s+[0-9]+(?:\.[0-9]+)*\s+(?:Flash|Pro)(?:\s+Lite)?)\s*[·•|]\s*(low|medium|high)(?:\s*[·•|]\s*(?:[0-9]+\s+task(?:s|\(s\))?|/tasks\b)[^\r\n]*)?[ \t]*$)re");
  std::string text = harness::stripTerminalControls(screenText);
  std::pair<std::string, std::string> out;
  eachMatch(status, text, 2, [&](size_t, auto& g) {
    std::string model = util::toLower(util::join(util::fields(sv(g[1])), "-"));
    if (harness::safeModelID(model).empty()) return;
    // Both halves are set together, so model and effort come from the same line. "Gemini 1 Pro |
    // High" gives "gemini-1-pro" and "high", and later lines overwrite earlier ones.
    out = {model, util::toLower(sv(g[2]))};
  });
  return out;
}

// A non-blank CODEX_HOME replaces the ".codex" folder in the home directory. "" means neither is
// known.
std::string codexConfigPath() {
  std::string dir(util::trimSpace(env::get("CODEX_HOME")));
  if (dir.empty()) {
    std::string home = util::homeDir();
    if (home.empty()) return "";
    dir = util::joinPath(home, ".codex");
  }
  return util::joinPath(dir, "config.toml");
}

std::string parseCodexConfigEffort(std::string_view fileBytes) {
  static const RE2 re(R"(^model_reasoning_effort\s*=\s*["']?([A-Za-z]+)["']?)");
  for (const auto& raw : util::split(fileBytes, "\n")) {
    if (raw.size() > (1u << 20)) return "";
    std::string_view line = util::trimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    // In TOML the top-level keys come before the first table header, so a key of the same name
    // inside a table is not read as the general setting.
    if (line.starts_with("[")) return "";
    std::string v;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &v)) {
      v = util::toLower(v);
      // The first assignment decides: an unknown name gives "" without a look at later lines.
      return knownReasoningEfforts().count(v) ? v : "";
    }
  }
  return "";
}

namespace {
// The mutex guards the three other fields. `have` tells a stored empty answer from no answer yet,
// so a missing file is not tried again on each call.
struct effortCache {
  std::mutex mu;
  std::string value;
  util::SteadyTime at{};
  bool have = false;
};
effortCache& effortCacheTable() {
  static auto& c = *new effortCache;  // never destroyed: background workers may outlive exit
  return c;
}
}  // namespace

std::string codexConfigEffort() {
  auto& c = effortCacheTable();
  {
    std::lock_guard lk(c.mu);
    const auto now = util::steadyNow();
    if (c.have && now >= c.at && now - c.at < std::chrono::seconds(5)) return c.value;
  }
  // The read happens outside the lock; two callers that miss together may
  // both read, and the later store wins.
  std::string v;
  std::string path = codexConfigPath();
  if (!path.empty()) {
    if (auto data = util::readFile(path, 64u << 20)) v = parseCodexConfigEffort(*data);
  }
  std::lock_guard lk(c.mu);
  c.value = v;
  // Taken after the read, so the five seconds run from the moment the value is stored.
  c.at = util::steadyNow();
  c.have = true;
  return v;
}

}  // namespace harness
