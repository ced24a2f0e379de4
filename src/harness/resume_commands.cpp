// The resume dispatcher, the rules every resume builder shares, the provider
// guess of a command line's harness, and the Claude Code builder.
#include <dirent.h>
#include <sys/stat.h>

#include <map>

#include <re2/re2.h>

#include "harness/builtin_table.hpp"
#include "harness/conversation_id.hpp"
#include "harness/resume.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

bool switchedOff(std::string_view name) { return env::get(name) == "0"; }

bool claudeFirstWord(std::string_view w) { return w == "claude" || w == "claude.cmd" || w == "claude.exe"; }

std::string firstWord(std::string_view line) {
  auto f = util::fields(util::trimSpace(line));
  return f.empty() ? "" : f[0];
}

// The built-in resume templates by harness id; custom entries never take part.
const std::map<std::string, std::string>& builtinResumeTemplates() {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    for (const auto& h : harness::builtinHarnesses()) m[h.ID] = h.ResumeTemplate;
    return m;
  }();
  return t;
}

}  // namespace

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
      std::string l = util::toLower(w);
      if (l == "-r" || l == "--last" || l == "--resume" || l == "--continue" || l == "--session-id" ||
          l == "--session-file")
        return {"", false};
      afterFlag = true;
      continue;
    }
    // A bare word is a flag's value, else a subcommand or a prompt.
    if (!afterFlag) return {"", false};
    afterFlag = false;
  }
  return {util::join(std::vector<std::string>(words.begin() + 1, words.end()), " "), true};
}

std::string renderResumeTemplate(std::string_view harnessID, std::string_view conversationID, std::string_view rest) {
  const auto& t = builtinResumeTemplates();
  auto it = t.find(std::string(harnessID));
  if (it == t.end()) return "";
  std::string tmpl(util::trimSpace(it->second));
  if (tmpl.empty() || tmpl.find("{{id}}") == std::string::npos || !isConversationUUID(conversationID)) return "";
  std::string out = util::replaceAll(tmpl, "{{id}}", conversationID);
  if (!rest.empty()) out += " " + std::string(rest);
  return out;
}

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
  int n = ::scandir(folder.c_str(), &list, nullptr, alphasort);
  if (n < 0) return "";
  std::string best;
  struct timespec bestAt {};
  bool have = false;
  for (int i = 0; i < n; ++i) {
    std::string name = list[i]->d_name;
    ::free(list[i]);
    if (!name.ends_with(".jsonl")) continue;
    struct stat st {};
    if (::stat(util::joinPath(folder, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Strictly newer only: on equal times the first by name stays.
    if (!have || st.st_mtim.tv_sec > bestAt.tv_sec ||
        (st.st_mtim.tv_sec == bestAt.tv_sec && st.st_mtim.tv_nsec > bestAt.tv_nsec)) {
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
  return isConversationUUID(base) ? base : "";
}

std::string claudeResumeRun(std::string_view runLine, std::string_view workspace,
                            const std::vector<std::string>& transcripts) {
  if (switchedOff("QZ_CLAUDE_RESUME")) return "";
  std::string line(util::trimSpace(runLine));
  if (line.empty()) line = "claude";
  std::string first = firstWord(line);
  if (!claudeFirstWord(first)) return "";
  if (line.find("--resume") != std::string::npos || line.find("--continue") != std::string::npos ||
      line.find(" -r ") != std::string::npos || line.ends_with(" -r") || line.find(" -c ") != std::string::npos ||
      line.ends_with(" -c"))
    return "";
  std::string id;
  if (!transcripts.empty() && !transcripts[0].empty()) id = uuidFromTranscriptPath(transcripts[0]);
  if (id.empty()) id = newestClaudeSessionID(claudeProjectDir(workspace));
  if (!isConversationUUID(id)) return "";
  std::string rest(util::trimSpace(std::string_view(line).substr(first.size())));
  std::string out = first + " --resume " + id;
  if (!rest.empty()) out += " " + rest;
  return out;
}

bool isClaudeSession(const resumeRecord& r) { return r.provider == "claude" || claudeFirstWord(firstWord(r.run)); }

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

std::string sessionResumeRun(std::string_view harnessID, std::string_view provider, std::string_view runLine,
                             std::string_view workdir, std::string_view hermesSessionID,
                             const std::vector<std::string>& transcripts) {
  if (provider == "claude" || harnessID == "claude-code") return claudeResumeRun(runLine, workdir, transcripts);
  if (harnessID == "codex" || (harnessID.empty() && (provider == "codex" || provider == "openai")))
    return codexResumeRun(runLine, workdir, transcripts);
  if (harnessID == "gemini" || (harnessID.empty() && provider == "gemini")) return geminiResumeRun(runLine, workdir);
  if (harnessID == "hermes" || (harnessID.empty() && provider == "hermes"))
    return hermesResumeRun(runLine, hermesSessionID);
  return "";
}

}  // namespace harness
