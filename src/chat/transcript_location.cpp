/*
 * Finds, checks and opens the transcript file of a session. adoptTranscript first lets
 * resolveTranscript check the recorded path; without a usable one, discoverTranscript picks the
 * newest fitting file, which is recorded and then checked the same way. Paths are compared as text
 * in absolute, cleaned form and again with symlinks resolved, so both sides of a comparison must
 * have gone through the same helper. openTranscript repeats the check when the file is opened,
 * because the folders may have changed since.
 */
#include "chat/transcript_location.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "chat/transcript_glob.hpp"
#include "harness/codex_meta.hpp"
#include "harness/conversation_id.hpp"
#include "harness/resume.hpp"
#include "harness/resume_cwd.hpp"
#include "platform/open_beneath.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/files.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace chat {
namespace {
constexpr std::string_view kRoots[] = {".claude", ".codex", ".gemini", ".grok"};

// The real location of `abs` (an absolute, cleaned path): symlinks of the
// part that exists resolved, the missing rest kept as written (it holds no
// ".." after cleaning). "" when the path cannot be resolved at all.
std::string realLocation(const std::string& abs) {
  // Moves one element at a time from head to tail until head exists. For "/h/.codex/new/a.jsonl"
  // without "new", tail grows to "new/a.jsonl" and "/h/.codex" is resolved.
  std::string head = abs, tail;
  for (;;) {
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string real(r);
      std::free(r);
      if (tail.empty()) return real;
      return real == "/" ? "/" + tail : real + "/" + tail;
    }
    // Only a missing element allows a shorter try; another failure, such as a denied folder,
    // leaves the real location unknown.
    if (errno != ENOENT && errno != ENOTDIR) return "";
    if (head == "/" || head.empty()) return "";
    size_t slash = head.rfind('/');
    std::string base = head.substr(slash + 1);
    tail = tail.empty() ? base : base + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The added slash keeps "/h/.codex-old/x" from counting as inside "/h/.codex". The root counts as
// under itself, so callers that need a file inside it test for equality too.
bool under(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (path == root) return true;
  std::string prefix = root.back() == '/' ? root : root + "/";
  return path.starts_with(prefix);
}

// A relative path is taken from the process's current folder; "" when that folder cannot be read.
std::string absoluteClean(std::string_view p) {
  std::string path(p);
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return "";
    path = std::string(cwd) + "/" + path;
  }
  return util::cleanPath(path);
}

std::string recordedPath(const std::shared_ptr<session::Session>& s) {
  return std::string(util::trimSpace(s->record().transcriptPath()));
}

// Claude Code keeps the conversations of one working folder in a folder of
// their own under "~/.claude/projects"; only there (and in the folder a hook
// named) can a Claude session's transcript be. The newest file of all
// projects would be another folder's conversation as often as not.
constexpr std::string_view kClaudeGlob = "~/.claude/projects/*/*.jsonl";

// Gives up to three folders without duplicates: for the workspace as written, for its resolved
// form, and the one of the recorded path. An empty result means there is nowhere to search.
std::vector<std::string> claudeProjectFolders(const std::string& home, const std::string& workspace,
                                              const std::string& recorded) {
  std::vector<std::string> out;
  auto add = [&](std::string dir) {
    if (!dir.empty() && std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
  };
  const std::string projects = util::cleanPath(home + "/.claude/projects");
  auto projectFolder = [&](std::string_view ws) -> std::string {
    std::string dir = harness::claudeProjectDir(ws);
    if (dir.empty()) return "";
    // The folder's name only, under this home's projects folder.
    return projects + "/" + util::baseName(dir);
  };
  if (!util::trimSpace(workspace).empty()) {
    std::string ws = absoluteClean(workspace);
    add(projectFolder(ws));
    // The tool names the folder after its working folder as the system
    // reports it, with links resolved.
    if (char* r = ::realpath(ws.c_str(), nullptr)) {
      add(projectFolder(r));
      std::free(r);
    }
  }
  if (!recorded.empty()) {
    std::string dir = util::dirName(absoluteClean(recorded));
    // Only a direct child of the projects folder counts: "projects/x/a.jsonl" adds "projects/x",
    // while "projects/x/sub/a.jsonl" adds nothing.
    if (util::dirName(dir) == projects) add(dir);
  }
  return out;
}

// The nanoseconds are kept as far as WallTime's unit allows, so that files written within one
// second can still be ordered.
util::WallTime mtimeOf(const struct stat& st) {
  return util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}
}  // namespace

transcriptLocation resolveTranscript(const std::shared_ptr<session::Session>& s) {
  if (!s) return {};
  std::string rec = recordedPath(s);
  if (rec.empty()) return {};
  std::string_view last = rec;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  // Searched in the last element only, so a dot in a folder's name is not taken for the start of
  // an extension.
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || !util::equalFold(last.substr(dot), ".jsonl")) return {};
  std::string abs = absoluteClean(rec);
  if (abs.empty()) return {};
  std::string home = session::userHomeDir();
  if (home.empty()) return {};
  home = absoluteClean(home);
  // A path inside a root by its text can still lead out of it through a
  // symlink, so the real file must lie under the real root as well.
  std::string real = realLocation(abs);
  if (real.empty()) return {};
  for (std::string_view root : kRoots) {
    std::string lexRoot = util::cleanPath(home + "/" + std::string(root));
    if (!under(abs, lexRoot) || abs == lexRoot) continue;
    std::string realRoot = realLocation(lexRoot);
    if (!under(real, realRoot) || real == realRoot) continue;
    return {abs, true};
  }
  return {};
}

int openTranscript(const std::string& path, const std::function<void()>& afterCheck) {
  std::string abs = absoluteClean(path);
  std::string home = session::userHomeDir();
  if (!abs.empty() && !home.empty()) {
    home = absoluteClean(home);
    for (std::string_view root : kRoots) {
      std::string lexRoot = util::cleanPath(home + "/" + std::string(root));
      if (!under(abs, lexRoot) || abs == lexRoot) continue;
      // Resolved now, then opened from the root's descriptor with no link
      // allowed on the way: a link swapped in between fails the open.
      std::string realRoot = realLocation(lexRoot), real = realLocation(abs);
      // A missing file passes this test, since realLocation keeps the missing rest, and it fails
      // at the open below instead.
      if (realRoot.empty() || real.empty() || real == realRoot || !under(real, realRoot)) {
        // Set by hand because callers turn errno into their error text, and a path that resolved
        // outside the root leaves no fitting value there.
        errno = EXDEV;
        return -1;
      }
      if (afterCheck) afterCheck();
      // The resolved path is passed, not abs: a harmless link inside the root would otherwise make
      // the open fail.
      platform::Opened o = platform::openBeneath({realRoot}, real, O_RDONLY);
      if (o.fd < 0) errno = o.err;
      return o.fd;
    }
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// One match is enough, so a session without a harness id but with provider "openai" counts as
// Codex.
bool codexChatIdentity(std::string_view harnessID, std::string_view provider) {
  std::string_view p = util::trimSpace(provider);
  return util::equalFold(util::trimSpace(harnessID), "codex") || util::equalFold(p, "codex") ||
         util::equalFold(p, "openai");
}

bool codexTranscriptMatchesWorkspace(const std::string& path, std::string_view workspace) {
  harness::codexMeta meta = harness::readCodexMeta(path);
  if (!harness::isConversationUUID(meta.Payload.ID) || !harness::codexMetaOwnedByCLI(meta)) return false;
  std::string key = harness::resumeCwdKey(meta.Payload.Cwd);
  // The empty key is refused first; otherwise a rollout without a usable folder would match a
  // workspace without one.
  return !key.empty() && key == harness::resumeCwdKey(workspace);
}

std::set<std::string> pinnedTranscripts(session::Manager& m, const std::string& exceptID) {
  std::vector<session::SessionPtr> list = m.List();
  std::set<std::string> out;
  for (const auto& s : list) {
    if (!s || s->ID == exceptID) continue;
    // The view p points into this copy, which therefore has to live until the insert.
    const std::string path = s->record().transcriptPath();
    std::string_view p = util::trimSpace(path);
    // Cleaned like the paths in transcriptScan, because discoverTranscript looks them up by exact
    // text. A closed session no longer holds its file.
    if (!p.empty() && !s->Closed()) out.insert(util::cleanPath(p));
  }
  return out;
}

// The returned reference stays valid while other patterns are added, since a std::map does not
// move its elements. A pattern without matches is stored as well and not walked again.
const std::vector<transcriptScan::file>& transcriptScan::files(const std::string& pattern) {
  auto it = byPattern_.find(pattern);
  if (it != byPattern_.end()) return it->second;
  std::vector<file> out;
  for (const std::string& raw : expandTranscriptGlob(pattern)) {
    std::string path = util::cleanPath(raw);
    struct stat st;
    // The expansion uses lstat and so keeps dangling links; stat follows them and drops those
    // here.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({std::move(path), mtimeOf(st)});
  }
  return byPattern_.emplace(pattern, std::move(out)).first->second;
}

// Returns the newest file that passes all tests, or "", and leaves the session's record unchanged;
// storing the result is up to adoptTranscript.
std::string discoverTranscript(session::Manager& m, const std::shared_ptr<session::Session>& s, transcriptScan* scan) {
  if (!s) return "";
  std::string harnessID, provider, workspace;
  util::WallTime born;
  {
    born = s->consoleBornAt();
    session::RunInfo rec = s->record().get();
    harnessID = std::move(rec.harnessId);
    provider = std::move(rec.provider);
    workspace = std::move(rec.workspace);
  }
  // Without a start time there is nothing to compare with, and practically any old file would look
  // newer.
  if (born.time_since_epoch().count() == 0) return "";
  std::string pattern = transcriptGlobFor(harnessID, provider);
  if (pattern.empty()) return "";
  std::string home = session::userHomeDir();
  if (home.empty()) return "";
  std::vector<std::string> patterns;
  // Compares text, so kClaudeGlob must stay identical to the pattern in transcriptGlobFor; if they
  // differ, the files of all projects are searched.
  if (pattern == kClaudeGlob) {
    for (const std::string& dir : claudeProjectFolders(home, workspace, recordedPath(s)))
      patterns.push_back(dir + "/*.jsonl");
  } else {
    patterns.push_back(pattern.starts_with("~/") ? home + "/" + pattern.substr(2) : pattern);
  }
  transcriptScan own;
  std::set<std::string> pinned;
  bool pinnedRead = false;
  bool codex = codexChatIdentity(harnessID, provider);
  // Rises only when a file is accepted, so a rejected newer file does not hide an older fitting
  // one. With a start at 100 and files at 90, 130 and 120, the second is chosen and the others
  // fail the time test. On equal times the first one stays.
  util::WallTime threshold = born;
  std::string best;
  for (const std::string& p : patterns) {
    for (const auto& f : (scan ? *scan : own).files(p)) {
      // The cheapest test comes first: the session list and the rollout's metadata are read only
      // for files that are new enough.
      if (f.mtime <= threshold) continue;
      if (!pinnedRead) {
        pinned = pinnedTranscripts(m, s->ID);
        pinnedRead = true;
      }
      if (pinned.contains(f.path)) continue;
      if (codex && !codexTranscriptMatchesWorkspace(f.path, workspace)) continue;
      best = f.path;
      threshold = f.mtime;
    }
  }
  return best;
}

transcriptLocation adoptTranscript(session::Manager& m, const std::shared_ptr<session::Session>& s,
                                   transcriptScan* scan) {
  if (!s) return {};
  transcriptLocation loc = resolveTranscript(s);
  if (loc.found) {
    std::string harnessID, provider, workspace;
    {
      session::RunInfo rec = s->record().get();
      harnessID = std::move(rec.harnessId);
      provider = std::move(rec.provider);
      workspace = std::move(rec.workspace);
    }
    // Other harnesses need no more than the path check; a Codex rollout must also belong to this
    // workspace.
    if (!codexChatIdentity(harnessID, provider) || codexTranscriptMatchesWorkspace(loc.path, workspace)) return loc;
    // A Codex rollout of another run: forget it, unless another thread has
    // recorded a different path meanwhile.
    s->record().clearTranscriptPathIf(
        [&](std::string_view recorded) { return absoluteClean(util::trimSpace(recorded)) == loc.path; });
  }
  // Reached with no usable recorded path or after a foreign rollout. A recorded path that merely
  // failed the check stays on the session until a found one replaces it.
  std::string found = discoverTranscript(m, s, scan);
  if (found.empty()) return {};
  s->record().setTranscriptPath(found);
  // Resolved again so that a discovered path has to meet the same extension and root rules as a
  // recorded one.
  return resolveTranscript(s);
}

}  // namespace chat
