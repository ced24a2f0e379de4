// Codex resume: the builder, the cleaning of stored resume commands that no
// rollout proves, and the rollout lookups the transcript capture uses.
#include <glob.h>

#include "harness/codex_meta.hpp"
#include "harness/conversation_id.hpp"
#include "harness/resume.hpp"
#include "harness/resume_cwd.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace harness {
namespace {

// Compared exactly, so the case of the program name matters.
const std::vector<std::string> kCodexFirstWords = {"codex", "codex.cmd"};

// Matching paths in ascending order (glob sorts); none on any failure. The
// root's own characters are escaped so a folder name cannot widen the match.
std::vector<std::string> globPaths(const std::string& root, const std::string& tail) {
  std::string pat;
  for (char c : root) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pat += '\\';
    pat += c;
  }
  pat += tail;
  glob_t g{};
  std::vector<std::string> out;
  // A failed glob, including one without matches, leaves the list empty; globfree still runs, on a
  // structure that was zeroed beforehand.
  if (::glob(pat.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(util::cleanPath(g.gl_pathv[i]));
  }
  ::globfree(&g);
  return out;
}

// A rollout is proof only if its id is a UUID, the interactive client wrote it and its folder has
// the same key as the workspace. Comparing keys and not raw paths leaves the path rules to
// resumeCwdKey.
bool proves(const codexMeta& m, std::string_view workspace) {
  return isConversationUUID(m.Payload.ID) && codexMetaOwnedByCLI(m) &&
         resumeCwdKey(m.Payload.Cwd) == resumeCwdKey(workspace);
}

}  // namespace

std::string codexSessionsRoot() {
  std::string home = util::homeDir();
  if (home.empty()) return "";
  return util::joinPath(util::joinPath(home, ".codex"), "sessions");
}

std::string codexProvenID(const std::string& path, std::string_view workspace) {
  if (util::trimSpace(path).empty()) return "";
  codexMeta m = readCodexMeta(util::cleanPath(util::trimSpace(path)));
  return proves(m, workspace) ? m.Payload.ID : "";
}

std::string codexResumeRun(std::string_view runLine, std::string_view workspace,
                           const std::vector<std::string>& transcripts) {
  // The value 0 turns resuming off; here, as in the other early exits, an empty string means there
  // is no resume command.
  if (env::get("QZ_HARNESS_RESUME") == "0") return "";
  auto [rest, ok] = harnessResumeRest(runLine, kCodexFirstWords);
  if (!ok) return "";
  // Only the first transcript is considered; later ones are not tried if it proves nothing.
  std::string id = transcripts.empty() ? "" : codexProvenID(transcripts[0], workspace);
  if (id.empty()) return "";
  return renderResumeTemplate("codex", id, rest);
}

std::pair<std::string, bool> codexResumeIdentity(std::string_view runLine) {
  auto w = util::fields(util::trimSpace(runLine));
  // Needs at least program, verb and id in that order. The verb may be in any case, the program
  // name may not.
  if (w.size() < 3 || (w[0] != "codex" && w[0] != "codex.cmd") || !util::equalFold(w[1], "resume") ||
      !isConversationUUID(w[2]))
    return {"", false};
  return {w[2], true};
}

// The flag tells whether the line was changed. A line that is no resume command, or whose id the
// first transcript proves, comes back untouched; without a transcript the id counts as unproven.
std::pair<std::string, bool> sanitizeCodexResumeRun(std::string_view runLine, std::string_view workdir,
                                                    const std::vector<std::string>& transcripts) {
  auto [id, found] = codexResumeIdentity(runLine);
  if (!found) return {std::string(runLine), false};
  if (!transcripts.empty() && !util::trimSpace(transcripts[0]).empty()) {
    codexMeta m = readCodexMeta(util::cleanPath(util::trimSpace(transcripts[0])));
    // Stricter than a valid id alone: the rollout must carry the very id the command names.
    if (m.Payload.ID == id && codexMetaOwnedByCLI(m) && resumeCwdKey(m.Payload.Cwd) == resumeCwdKey(workdir))
      return {std::string(runLine), false};
  }
  auto w = util::fields(util::trimSpace(runLine));
  // Removes the verb and the id and keeps the rest: "codex resume ID --flag" becomes "codex
  // --flag". Joining the words also reduces runs of spaces to one.
  w.erase(w.begin() + 1, w.begin() + 3);
  return {util::join(w, " "), true};
}

std::string codexTranscriptPathByID(const std::string& root, std::string_view id, std::string_view workspace) {
  if (root.empty() || !isConversationUUID(id)) return "";
  std::string key = resumeCwdKey(workspace);
  // The id is checked before it goes into the pattern. The pattern expects three folder levels
  // below the root.
  for (const auto& p : globPaths(root, "/*/*/*/rollout-*" + std::string(id) + ".jsonl")) {
    codexMeta m = readCodexMeta(p);
    // The file name only narrows the search; the id inside the file decides.
    if (m.Payload.ID != id || !codexMetaOwnedByCLI(m)) continue;
    // An empty workspace key accepts any folder. Of several matches the first in path order is
    // returned.
    if (!key.empty() && resumeCwdKey(m.Payload.Cwd) != key) continue;
    return p;
  }
  return "";
}

// Gives a snapshot of the existing rollouts, in the form newCodexCLIPathsForCwd takes as its known
// set.
std::set<std::string> codexRolloutPathSet(const std::string& root) {
  if (root.empty()) return {};
  auto v = globPaths(root, "/*/*/*/rollout-*.jsonl");
  return {v.begin(), v.end()};
}

std::vector<std::string> newCodexCLIPathsForCwd(const std::string& root, std::string_view workspace,
                                                const std::set<std::string>& known) {
  std::vector<std::string> out;
  // Without a workspace key, rollouts that also lack a folder could compare as equal, so nothing
  // is returned.
  if (root.empty() || resumeCwdKey(workspace).empty()) return out;
  for (const auto& p : globPaths(root, "/*/*/*/rollout-*.jsonl")) {
    // Tested first, so files already known are not opened again.
    if (known.count(p)) continue;
    if (proves(readCodexMeta(p), workspace)) out.push_back(p);
  }
  return out;
}

bool interactiveCodexRun(std::string_view runLine) {
  auto w = util::fields(util::trimSpace(runLine));
  // An empty run line counts as interactive.
  if (w.empty()) return true;
  std::string first = w[0];
  if (first.ends_with(".cmd")) first.resize(first.size() - 4);
  if (util::toLower(first) != "codex") return false;
  if (w.size() == 1) return true;
  std::string second = util::toLower(w[1]);
  // Only the word right after the program is compared: "codex exec" is not interactive, while
  // "codex resume" and "codex --flag exec" are.
  for (const char* sub : {"mcp", "exec", "login", "doctor", "logout", "app-server", "completion"})
    if (second == sub) return false;
  return true;
}

}  // namespace harness
