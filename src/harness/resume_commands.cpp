// The resume dispatcher, the rules every resume builder shares, the provider
// guess of a command line's harness, and the Claude Code builder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "harness/builtin_table.hpp"
#include "harness/conversation_id.hpp"
#include "harness/resume.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace harness {
namespace {

// Only the exact value "0" counts as off; "false" or "00" leaves the feature on.
bool switchedOff(std::string_view name) { return env::get(name) == "0"; }

bool claudeFirstWord(std::string_view w) { return w == "claude" || w == "claude.cmd" || w == "claude.exe"; }

// Splits at blanks and copies the first word, so a caller holding the trimmed line can cut exactly
// that many characters off its front.
std::string firstWord(std::string_view line) {
  auto f = util::fields(util::trimSpace(line));
  return f.empty() ? "" : f[0];
}

// The first `cap` bytes of a file (all of a shorter one).
std::optional<std::string> readPrefix(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(cap, '\0');
  size_t got = 0;
  // One read may bring fewer bytes than asked for, so the loop goes on until the cap, the end of
  // the file or an error. An interrupted read is retried; after another error the bytes already
  // read are still returned, as if the file were shorter.
  while (got < cap) {
    ssize_t n = ::read(fd, out.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The built-in resume templates by harness id; custom entries never take part.
const std::map<std::string, std::string>& builtinResumeTemplates() {
  // Built on the first call and then shared. Should two entries carry one id, the later template
  // replaces the earlier.
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    for (const auto& h : harness::builtinHarnesses()) m[h.ID] = h.ResumeTemplate;
    return m;
  }();
  return t;
}

}  // namespace

// Gives the words after the program name and whether they may be carried over to a resume line. A
// blank line is accepted with nothing to carry. "codex --model m" with "codex" among the first
// words gives "--model m" and true, while "codex fix it" gives false because "fix" follows no
// flag.
std::pair<std::string, bool> harnessResumeRest(std::string_view runLine, const std::vector<std::string>& firstWords) {
  std::string_view line = util::trimSpace(runLine);
  if (line.empty()) return {"", true};
  auto words = util::fields(line);
  bool known = false;
  for (const auto& w : firstWords) known = known || words[0] == w;
  if (!known) return {"", false};
  bool afterFlag = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-")) {
      // The lowered copy serves the comparison only; the words handed back keep their case. A line
      // that already picks a conversation is refused, since a second choice would conflict with
      // it.
      std::string l = util::toLower(w);
      if (l == "-r" || l == "--last" || l == "--resume" || l == "--continue" || l == "--session-id" ||
          l == "--session-file")
        return {"", false};
      afterFlag = true;
      continue;
    }
    // A bare word is a flag's value, else a subcommand or a prompt.
    if (!afterFlag) return {"", false};
    // A flag covers one bare word at most: in "codex --model m fix", "m" uses up the allowance and
    // "fix" makes the line refused.
    afterFlag = false;
  }
  return {util::join(std::vector<std::string>(words.begin() + 1, words.end()), " "), true};
}

// Puts the id into the harness's template and appends the carried-over arguments. The template "x
// resume {{id}}" with rest "--model m" becomes "x resume <id> --model m".
std::string renderResumeTemplate(std::string_view harnessID, std::string_view conversationID, std::string_view rest) {
  const auto& t = builtinResumeTemplates();
  auto it = t.find(std::string(harnessID));
  if (it == t.end()) return "";
  std::string tmpl(util::trimSpace(it->second));
  // Without the placeholder the command would not name the conversation, and an id that is no UUID
  // must not reach a command line, so both give "".
  if (tmpl.empty() || tmpl.find("{{id}}") == std::string::npos || !isConversationUUID(conversationID)) return "";
  std::string out = util::replaceAll(tmpl, "{{id}}", conversationID);
  if (!rest.empty()) out += " " + std::string(rest);
  return out;
}

// Rebuilds the folder under ~/.claude/projects that belongs to a workspace by turning each byte
// that is no ASCII letter or digit into "-": "/home/me/my.app" becomes "-home-me-my-app". Letter
// case stays. An unknown home or a blank workspace gives "", which newestClaudeSessionID answers
// with "".
std::string claudeProjectDir(std::string_view workspace) {
  std::string home = util::homeDir();
  if (home.empty() || util::trimSpace(workspace).empty()) return "";
  std::string name(workspace);
  for (char& c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return util::joinPath(util::joinPath(util::joinPath(home, ".claude"), "projects"), name);
}

std::string newestClaudeSessionID(const std::string& folder) {
  if (folder.empty()) return "";
  struct dirent** list = nullptr;
  // Sorting by name gives the loop a fixed order, which the tie rule below relies on.
  int n = ::scandir(folder.c_str(), &list, nullptr, alphasort);
  if (n < 0) return "";
  std::string best;
  struct timespec bestAt {};
  bool have = false;
  for (int i = 0; i < n; ++i) {
    // The name is copied before its entry is freed, and the free comes ahead of the skips below,
    // so a skipped entry does not leak.
    std::string name = list[i]->d_name;
    ::free(list[i]);
    if (!name.ends_with(".jsonl")) continue;
    struct stat st {};
    // A file that vanished after the scan fails stat and is passed over, as is a folder whose name
    // ends in ".jsonl".
    if (::stat(util::joinPath(folder, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Strictly newer only: on equal times the first by name stays.
    if (!have || st.st_mtim.tv_sec > bestAt.tv_sec ||
        (st.st_mtim.tv_sec == bestAt.tv_sec && st.st_mtim.tv_nsec > bestAt.tv_nsec)) {
      // Six is the length of ".jsonl". The remaining name is not checked here; claudeResumeRun
      // rejects it when it is no UUID.
      best = name.substr(0, name.size() - 6);
      bestAt = st.st_mtim;
      have = true;
    }
  }
  ::free(list);
  return best;
}

std::string uuidFromTranscriptPath(std::string_view path) {
  std::string base = util::portableBase(util::trimSpace(path));
  if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
  // A file named after anything but a UUID gives "", which sends claudeResumeRun on to its guess
  // from the project folder.
  return isConversationUUID(base) ? base : "";
}

// Builds "claude --resume <id>" plus the line's own arguments, so "claude --model m" becomes
// "claude --resume <id> --model m". The first transcript's name supplies the id; failing that, the
// newest transcript in the workspace's project folder is a guess. An empty result means no resume
// line could be made.
std::string claudeResumeRun(std::string_view runLine, std::string_view workspace,
                            const std::vector<std::string>& transcripts, const ResumeGuard* guard,
                            std::string* guessed) {
  if (switchedOff("QZ_CLAUDE_RESUME")) return "";
  std::string line(util::trimSpace(runLine));
  if (line.empty()) line = "claude";
  std::string first = firstWord(line);
  if (!claudeFirstWord(first)) return "";
  // The short flags are matched with blanks around them so that "-r" or "-c" inside a longer word
  // does not count. The line is trimmed, so a flag in last place has no blank after it and needs
  // its own test.
  if (line.find("--resume") != std::string::npos || line.find("--continue") != std::string::npos ||
      line.find(" -r ") != std::string::npos || line.ends_with(" -r") || line.find(" -c ") != std::string::npos ||
      line.ends_with(" -c"))
    return "";
  std::string id;
  if (!transcripts.empty() && !transcripts[0].empty()) id = uuidFromTranscriptPath(transcripts[0]);
  if (id.empty()) {
    const std::string dir = claudeProjectDir(workspace);
    id = newestClaudeSessionID(dir);
    // This also covers an unknown project folder and one without transcripts, since both arrive
    // here as "".
    if (!isConversationUUID(id)) return "";
    // Another session in the same folder may own the newest transcript, so a guard has to agree to
    // a guess. Without a guard the guess stands.
    if (guard && !guard->allows(id, conversationBegan(util::joinPath(dir, id + ".jsonl")))) return "";
    // Set only on this path, so a caller can tell a guessed id from one taken from the transcript
    // name.
    if (guessed) *guessed = id;
  }
  if (!isConversationUUID(id)) return "";
  // The line was trimmed above, so the first word starts at offset 0 and its length is the right
  // cut.
  std::string rest(util::trimSpace(std::string_view(line).substr(first.size())));
  std::string out = first + " --resume " + id;
  if (!rest.empty()) out += " " + rest;
  return out;
}

bool isClaudeSession(const resumeRecord& r) { return r.provider == "claude" || claudeFirstWord(firstWord(r.run)); }

// Names the resume builder's kind from the record, testing Claude first: its provider or first
// word wins over a different harness id. For the other two the provider counts only while the
// harness id is empty, and for "gemini" the run line must be blank as well.
std::string resumeKindOf(const resumeRecord& r) {
  if (isClaudeSession(r) || r.harnessId == "claude-code") return "claude-code";
  std::string first = firstWord(r.run);
  if (r.harnessId == "codex" || first == "codex" || first == "codex.cmd" ||
      (r.harnessId.empty() && r.provider == "codex"))
    return "codex";
  if (r.harnessId == "gemini" || first == "gemini" || first == "gemini.cmd" ||
      (r.harnessId.empty() && r.provider == "gemini" && util::trimSpace(r.run).empty()))
    return "gemini";
  return "";
}

// Accepts a guessed conversation only if it began after this session was born, nobody has claimed
// it and no rival session already existed when it began. With the session born at 10:00 and the
// conversation begun at 10:05, a rival born at 10:03 refuses it and one born at 10:07 does not.
// Unknown times refuse too.
bool ResumeGuard::allows(const std::string& id, std::optional<std::chrono::system_clock::time_point> began) const {
  if (!began || sessionBornAt == std::chrono::system_clock::time_point{} || *began <= sessionBornAt ||
      claimed.contains(id))
    return false;
  return std::none_of(rivalsBornAt.begin(), rivalsBornAt.end(), [&](auto at) { return at < *began; });
}

std::optional<std::chrono::system_clock::time_point> conversationBegan(const std::string& path) {
  // The first records say when the conversation began; a later record may
  // only be later. Read as far as a few records go, never the whole file.
  constexpr size_t kHead = 256 * 1024;
  // Blank lines use up this count as well.
  constexpr int kRecords = 16;
  auto head = readPrefix(path, kHead);
  if (!head) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> first;
  // Keeps the earliest time seen, so the order of records and keys does not matter. A missing,
  // non-string or unreadable value changes nothing.
  auto consider = [&](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return;
    if (auto t = util::parseRFC3339(it->get_ref<const std::string&>()); t && (!first || *t < *first)) first = *t;
  };
  auto record = [&](const nlohmann::json& o) {
    if (!o.is_object()) return;
    consider(o, "timestamp");
    consider(o, "startTime");
  };
  std::string_view rest = *head;
  for (int n = 0; n < kRecords && !rest.empty(); ++n) {
    size_t nl = rest.find('\n');
    // With the head full, a last line without a newline may continue in the file, so it is left
    // out. In a shorter file such a line ends with the file and is still parsed.
    if (nl == std::string_view::npos && head->size() == kHead) break;  // a record cut short
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!util::trimSpace(line).empty()) record(util::jsonParse(line));
  }
  // The older Gemini CLI form: one document over many lines.
  if (!first && path.ends_with(".json") && head->size() < kHead) record(util::jsonParse(*head));
  return first;
}

// Collects the ids a session already holds, from its run line and from its transcript. "codex
// resume <id>" and "claude --resume <id>" both yield their id; a word after the flag that is no
// UUID is ignored.
std::set<std::string> heldConversationIDs(std::string_view runLine, std::string_view transcriptPath) {
  std::set<std::string> out;
  auto words = util::fields(util::trimSpace(runLine));
  // Starts past the program name and stops one word early, because each step looks at the
  // following word.
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    std::string w = util::toLower(words[i]);
    if ((w == "--resume" || w == "-r" || w == "resume") && isConversationUUID(words[i + 1])) out.insert(words[i + 1]);
  }
  std::string path(util::trimSpace(transcriptPath));
  if (path.empty()) return out;
  std::string base = util::portableBase(path);
  for (const char* ext : {".jsonl", ".json"})
    if (base.ends_with(ext)) base.resize(base.size() - std::string_view(ext).size());
  // Claude Code names the file after the id, Codex ends the rollout's name with it.
  if (isConversationUUID(base)) out.insert(base);
  else if (base.size() > 36 && isConversationUUID(std::string_view(base).substr(base.size() - 36)))
    out.insert(base.substr(base.size() - 36));
  else if (std::string id = readGeminiSessionID(path); !id.empty()) out.insert(id);
  return out;
}

// Chooses the builder and passes its answer through, "" when none fits. A "claude" provider
// decides even against another harness id; the remaining providers are asked only when the harness
// id is empty, so a harness with its own id is not taken for one of them.
std::string sessionResumeRun(std::string_view harnessID, std::string_view provider, std::string_view runLine,
                             std::string_view workdir, std::string_view hermesSessionID,
                             const std::vector<std::string>& transcripts, const ResumeGuard* guard,
                             std::string* guessed) {
  // Cleared before any branch, so an id from an earlier call cannot pass for this call's guess.
  if (guessed) guessed->clear();
  if (provider == "claude" || harnessID == "claude-code")
    return claudeResumeRun(runLine, workdir, transcripts, guard, guessed);
  if (harnessID == "codex" || (harnessID.empty() && (provider == "codex" || provider == "openai")))
    return codexResumeRun(runLine, workdir, transcripts);
  if (harnessID == "gemini" || (harnessID.empty() && provider == "gemini"))
    return geminiResumeRun(runLine, workdir, guard, guessed);
  if (harnessID == "hermes" || (harnessID.empty() && provider == "hermes"))
    return hermesResumeRun(runLine, hermesSessionID);
  return "";
}

}  // namespace harness
