/*
 * Goes over the stored snapshots twice. The first pass decodes each file, keeps those of a
 * resumable kind and counts how many without a proven conversation share a group key; the second
 * works out the resume command, then rewrites the file or reports why not. The counts must be
 * complete before the first decision, since a later file can make an earlier one ambiguous. Each
 * kept record gets a hints line whatever its outcome.
 */
#include "runs/resume_rewrite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "harness/resume.hpp"
#include "harness/resume_cwd.hpp"
#include "session/persist.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"

namespace runs {
namespace {

struct item {
  std::string path;
  harness::resumeRecord rec;
  std::string kind;
  // Set when the conversation follows from the record's own transcript path, not from its folder;
  // such a session is not held back as ambiguous.
  bool exact = false;
};

// Each byte that is not an ASCII letter or digit becomes a dash, so "/srv/my_app" and
// "/srv/my-app" both give "-srv-my-app" and their sessions fall into one group.
std::string projectName(std::string_view workspace) {
  std::string name(workspace);
  for (char& c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return name;
}

std::string groupKey(const item& it) {
  // A NUL cannot occur in a path, so it separates the parts cleanly; it is built as a string
  // because appending the literal "\0" would add nothing.
  const std::string zero(1, '\0');
  if (it.kind == "codex") return "codex" + zero + harness::resumeCwdKey(it.rec.workspace);
  if (it.kind == "gemini") {
    std::string chats = harness::geminiChatsDir(it.rec.workspace);
    // Without a chats folder the session's own id is the key, which makes it a group of one.
    return chats.empty() ? "gemini" + zero + "?" + it.rec.id : "gemini" + zero + chats;
  }
  return "claude-code" + zero + projectName(it.rec.workspace);
}

// The record with its "run" replaced, every other member as it was read.
// The temporary file is created exclusively beside the snapshot, synced,
// then renamed over it; on any failure the old file stays.
bool rewriteRun(const std::string& dir, const item& it, const std::string& run) {
  auto data = util::readFile(it.path, 64u << 20);
  if (!data) return false;
  ordered_json o = util::jsonParseOrdered(*data);
  if (!o.is_object()) return false;
  bool replaced = false;
  for (auto m = o.begin(); m != o.end(); ++m) {
    // Keys were matched without regard to case when the record was read.
    if (util::equalFold(m.key(), "run")) {
      m.value() = run;
      replaced = true;
      break;
    }
  }
  if (!replaced) o["run"] = run;
  std::string body;
  try {
    // Encoding comes before the temporary file exists, so a throw here leaves nothing to remove.
    body = util::jsonEncode(o);
  } catch (const std::exception&) { return false; }
  std::string tmp = util::joinPath(dir, it.rec.id + "-rr-XXXXXX.tmp");
  // The 4 is the length of ".tmp", which mkostemps leaves alone while it fills in the six X before
  // it. A leftover does not end in ".json", so the scan passes over it.
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t off = 0; ok && off < body.size();) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, as retrying it could loop forever.
    if (n <= 0) ok = false;
    else off += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands before ok so that the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), it.path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int runResumeRewrite(std::ostream& out) {
  const std::string dir = session::sessionStateDir();
  struct dirent** list = nullptr;
  int n = ::scandir(dir.c_str(), &list, nullptr, alphasort);
  if (n < 0) {
    out << "resume-rewrite: no session dir: " << std::strerror(errno) << "\n";
    return 0;
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.emplace_back(list[i]->d_name);
    ::free(list[i]);
  }
  ::free(list);

  std::vector<item> items;
  std::unordered_map<std::string, int> groups;
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    std::string path = util::joinPath(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto data = util::readFile(path, 64u << 20);
    if (!data) continue;
    auto p = session::decodePersistedSession(*data);
    if (!p || p->id.empty()) continue;
    // Only "s" + digits naming its own file: the id becomes part of the
    // temporary file's name.
    if (!session::validSessionID(p->id) || p->id + ".json" != name) continue;
    item it;
    it.path = path;
    it.rec = {p->id, p->workspace, p->run, p->provider, p->harnessId, p->transcriptPath};
    it.kind = harness::resumeKindOf(it.rec);
    if (it.kind.empty()) continue;
    if (it.kind == "claude-code") it.exact = !harness::uuidFromTranscriptPath(it.rec.transcriptPath).empty();
    if (it.kind == "codex") it.exact = !harness::codexProvenID(it.rec.transcriptPath, it.rec.workspace).empty();
    // Exact records stay out of the count: one exact and one unproven session in the same folder
    // give 1, so the unproven one can still be rewritten.
    if (!it.exact) groups[groupKey(it)] += 1;
    items.push_back(std::move(it));
  }

  std::string hints;
  int rewritten = 0;
  for (const auto& it : items) {
    const auto& r = it.rec;
    std::string id, reason, run;
    std::vector<std::string> transcripts = {r.transcriptPath};
    if (it.kind == "codex") {
      id = harness::codexProvenID(r.transcriptPath, r.workspace);
      if (id.empty()) reason = "no Tarvik-owned Codex transcript was captured";
      run = harness::codexResumeRun(r.run, r.workspace, transcripts);
    } else if (it.kind == "gemini") {
      // The newest chat in the folder is only a guess at this session's own, so a second Gemini
      // session there makes both ambiguous.
      std::tie(id, reason) = harness::newestGeminiSessionID(harness::geminiChatsDir(r.workspace));
      run = harness::geminiResumeRun(r.run, r.workspace);
    } else {
      id = harness::uuidFromTranscriptPath(r.transcriptPath);
      if (id.empty()) id = harness::newestClaudeSessionID(harness::claudeProjectDir(r.workspace));
      run = harness::claudeResumeRun(r.run, r.workspace, transcripts);
    }
    // Noted before the ambiguity check, so the uuid of a skipped session may be empty or belong to
    // another session of the same folder.
    hints += r.id + "\tcwd=" + r.workspace + "\tuuid=" + id + "\tkind=" + it.kind + "\n";
    int count = it.exact ? 0 : groups[groupKey(it)];
    if (it.exact || count <= 1) {
      // A reason wins even when a different run line was computed. With no reason and an unchanged
      // or empty run, nothing is written, and a Claude session gets no report line either.
      if (!reason.empty()) {
        out << "resume-rewrite: " << r.id << " SKIPPED (" << reason << ") -> restores fresh + scrollback\n";
      } else if (!run.empty() && run != r.run) {
        if (rewriteRun(dir, it, run)) {
          out << "resume-rewrite: " << r.id << " -> " << util::goQuote(run) << "\n";
          rewritten += 1;
        }
      } else if (it.kind != "claude-code" && id.empty()) {
        // Codex does not get here, as its empty id has already set a reason above.
        out << "resume-rewrite: " << r.id << " SKIPPED (no " << it.kind << " transcript found for cwd "
            << util::goQuote(r.workspace) << ") -> restores fresh + scrollback\n";
      }
    } else {
      out << "resume-rewrite: " << r.id << " SKIPPED (ambiguous: " << count << " " << it.kind << " sessions share cwd "
          << util::goQuote(r.workspace) << ") -> restores fresh + scrollback\n";
    }
  }
  std::string base = util::baseStateDir();
  if (util::ensureDir(base, 0700)) (void)util::writeFileAtomic(util::joinPath(base, "resume_hints.txt"), hints, 0600);
  out << "resume-rewrite: rewrote " << rewritten << " session(s); " << items.size()
      << " resume-capable session(s) noted in resume_hints.txt\n";
  return 0;
}

}  // namespace runs
