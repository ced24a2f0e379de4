/*
 * Turns git's text output into JSON answers about repositories. Apart from the listing of known
 * workspaces, a handler first has gitDir check the requested folder, then runs git under one
 * deadline and parses what comes back, skipping records of an unexpected shape. Where file names
 * or contents are returned, a RepoDeny built for the caller filters them, by pathspec for the
 * status and path by path for trees and blobs. Bad requests get an HTTP error status, while git's
 * failures in a requested folder go out as JSON with ok false.
 */
#include "files/git_views.hpp"

#include <sys/stat.h>

#include "files/git_denied.hpp"
#include "files/git_runner.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "net/reply.hpp"
#include "runs/known_workspaces.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

// Covers a whole request, not each git run: later runs get what earlier ones left.
constexpr auto kViewDeadline = std::chrono::seconds(10);
constexpr size_t kBlobMax = 200000;

// Output that ends in a newline can give an empty last entry, so callers have to skip empty lines.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  for (auto& l : util::split(out, "\n")) {
    std::string s = l;
    while (!s.empty() && s.back() == '\r') s.pop_back();
    v.push_back(std::move(s));
  }
  return v;
}

int64_t atoiOr0(std::string_view s) { return util::parseInt(util::trimSpace(s)).value_or(0); }

// The defaults also serve as the answer for a repository whose status could not be read.
struct Status {
  StatusHead head;
  bool dirty = false;
  json files = json::array();
};

Status parseStatus(const std::string& out) {
  Status st;
  for (auto& l : lines(out)) {
    if (l.size() >= 3 && l.starts_with("## ")) {
      st.head = parseStatusHead(l);
      continue;
    }
    if (l.empty()) continue;
    st.dirty = true;
    // Two state letters, a space, then the path: " M src/a.cpp" gives x " ", y "M", xy "M" and
    // path "src/a.cpp". A rename keeps git's "old -> new" text as its path.
    if (l.size() > 3)
      st.files.push_back(json{{"path", l.substr(3)},
                              {"x", l.substr(0, 1)},
                              {"y", l.substr(1, 1)},
                              {"xy", std::string(util::trimSpace(l.substr(0, 2)))}});
  }
  return st;
}

// An option in place of a ref or path would change what git does; a NUL
// would end the argument early. A ref names a commit: with a colon it would
// name a folder of one, which the path's checks never see. A path is read
// from the repository's top level, so a "." or ".." part (which git reads
// from the folder it runs in) is refused rather than guessed at.
bool refOrPathBad(const std::string& ref, const std::string& path) {
  if (ref.starts_with("-") || path.starts_with("-") || hasNul(ref) || hasNul(path)) return true;
  if (ref.find(':') != std::string::npos) return true;
  for (auto& part : util::split(path, "/"))
    if (part == "." || part == "..") return true;
  return false;
}

}  // namespace

// Takes the header apart from the right: first the bracket with the counts, then the upstream
// name, which leaves the branch. "## main...origin/main [ahead 2, behind 1]" gives branch "main",
// ahead 2 and behind 1. A bracket without counts, such as "[gone]", leaves both at 0.
StatusHead parseStatusHead(std::string_view line) {
  StatusHead h;
  std::string s(line);
  if (s.starts_with("## ")) s.erase(0, 3);
  static constexpr std::string_view kNoCommits = "No commits yet on ";
  if (s.starts_with(kNoCommits)) {
    h.branch = s.substr(kNoCommits.size());
    return h;
  }
  auto open = s.rfind(" [");
  if (open != std::string::npos && s.ends_with("]")) {
    // Skips the two characters " [" and drops the closing "]". In "main...origin/main [ahead 2]"
    // the bracket starts at 18 of 28 characters, so 7 are taken from position 20: "ahead 2".
    std::string inner = s.substr(open + 2, s.size() - open - 3);
    for (auto& item : util::split(inner, ", ")) {
      if (item.starts_with("ahead ")) h.ahead = atoiOr0(std::string_view(item).substr(6));
      if (item.starts_with("behind ")) h.behind = atoiOr0(std::string_view(item).substr(7));
    }
    s.resize(open);
  }
  // Git allows no ".." inside a branch name, so the first "..." is the separator before the
  // upstream.
  if (auto dots = s.find("..."); dots != std::string::npos) s.resize(dots);
  // With a detached HEAD git writes "HEAD (no branch)", which is shortened to "HEAD".
  h.branch = s.starts_with("HEAD (") ? "HEAD" : s;
  return h;
}

// On nullopt the error reply has already been written, so the caller must return without writing
// another. The permission check comes before stat, so a refused folder is answered with 403 and
// not examined further here.
std::optional<std::string> gitDir(net::ResponseWriter& w, const net::Request& r) {
  std::string raw(util::trimSpace(r.query("dir")));
  if (raw.empty()) {
    net::httpError(w, "dir required", 400);
    return std::nullopt;
  }
  if (hasNul(raw)) {
    net::httpError(w, kNulPathError, 400);
    return std::nullopt;
  }
  auto [dir, ok] = diffDirAllowed(raw, requestCaller(r));
  if (!ok) {
    net::httpError(w, "dir not allowed (outside permitted roots)", 403);
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    net::httpError(w, "not a directory", 400);
    return std::nullopt;
  }
  return dir;
}

void gitFail(net::ResponseWriter& w, const std::string& error) {
  net::writeJSON(w, json{{"ok", false}, {"error", error}});
}

void handleGitRepos(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  // One deadline for all the folders together, so a slow repository leaves less time for those
  // after it.
  auto deadline = gitDeadlineIn(kViewDeadline);
  json repos = json::array();
  const Caller who = requestCaller(r);
  for (auto& folder : runs::knownWorkspaces(m)) {
    auto [dir, ok] = diffDirAllowed(folder, who);
    if (!ok) continue;
    if (!runGit(deadline, dir, {"rev-parse", "--is-inside-work-tree"}).ok) continue;
    auto repo = RepoDeny::of(deadline, dir, who);
    if (!repo) continue;
    auto st = runGit(deadline, dir, withPathspecs({"status", "--porcelain=v1", "-b"}, *repo));
    // A failed status does not drop the repository: it stays in the list with an empty branch,
    // clean and with zero counts.
    Status s = st.ok ? parseStatus(st.out) : Status{};
    repos.push_back(json{{"dir", dir},
                         {"branch", s.head.branch},
                         {"dirty", s.dirty},
                         {"ahead", s.head.ahead},
                         {"behind", s.head.behind}});
  }
  net::writeJSON(w, json{{"repos", std::move(repos)}});
}

void handleGitStatus(net::ResponseWriter& w, net::Request& r) {
  auto dir = gitDir(w, r);
  if (!dir) return;
  auto deadline = gitDeadlineIn(kViewDeadline);
  auto repo = RepoDeny::of(deadline, *dir, requestCaller(r));
  if (!repo) return gitFail(w, repo.error());
  auto g = runGit(deadline, *dir, withPathspecs({"status", "--porcelain=v1", "-b"}, *repo));
  if (!g.ok) return gitFail(w, g.error);
  Status s = parseStatus(g.out);
  net::writeJSON(w, json{{"ok", true},
                         {"branch", s.head.branch},
                         {"ahead", s.head.ahead},
                         {"behind", s.head.behind},
                         {"files", std::move(s.files)}});
}

void handleGitLog(net::ResponseWriter& w, net::Request& r) {
  auto dir = gitDir(w, r);
  if (!dir) return;
  int64_t n = 30;
  if (r.hasQuery("n")) {
    auto v = util::parseInt(r.query("n"));
    // Missing, unreadable, zero or negative values give 30, and larger ones stop at 100: "abc"
    // gives 30, 500 gives 100.
    n = (!v || *v <= 0) ? 30 : std::min<int64_t>(*v, 100);
  }
  // Control characters separate the fields (1f) and end the records (1e), so spaces and
  // punctuation in an author or subject cannot be taken for a separator. Git also puts a newline
  // between records, which is stripped from the front of each before its hash is read.
  auto g = runGit(
      gitDeadlineIn(kViewDeadline), *dir,
      {"log", "-n", std::to_string(n), "--pretty=format:%H%x1f%h%x1f%an%x1f%ar%x1f%ad%x1f%s%x1e", "--date=short"});
  if (!g.ok) return gitFail(w, g.error);
  json commits = json::array();
  for (auto& rec : util::split(g.out, "\x1e")) {
    std::string_view t(rec);
    while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
    auto f = util::split(t, "\x1f");
    // Also drops the empty remainder after the last record's end mark.
    if (f.size() != 6 || f[0].empty()) continue;
    commits.push_back(
        json{{"hash", f[0]}, {"short", f[1]}, {"author", f[2]}, {"rel", f[3]}, {"date", f[4]}, {"subject", f[5]}});
  }
  net::writeJSON(w, json{{"ok", true}, {"commits", std::move(commits)}});
}

void handleGitBranches(net::ResponseWriter& w, net::Request& r) {
  auto dir = gitDir(w, r);
  if (!dir) return;
  auto g =
      runGit(gitDeadlineIn(kViewDeadline), *dir, {"branch", "--format=%(HEAD)%1f%(refname:short)%1f%(upstream:short)"});
  if (!g.ok) return gitFail(w, g.error);
  json branches = json::array();
  for (auto& l : lines(g.out)) {
    auto f = util::split(l, "\x1f");
    if (f.size() != 3 || f[1].empty()) continue;
    // Git prints "*" for the checked-out branch and a space for the others. A branch without an
    // upstream still has three fields, the last one empty.
    branches.push_back(json{{"name", f[1]}, {"current", f[0] == "*"}, {"upstream", f[2]}});
  }
  net::writeJSON(w, json{{"ok", true}, {"branches", std::move(branches)}});
}

void handleGitTree(net::ResponseWriter& w, net::Request& r) {
  auto dir = gitDir(w, r);
  if (!dir) return;
  std::string ref(util::trimSpace(r.query("ref")));
  if (ref.empty()) ref = "HEAD";
  std::string path(util::trimSpace(r.query("path")));
  if (refOrPathBad(ref, path)) return net::httpError(w, "bad ref/path", 400);
  auto deadline = gitDeadlineIn(kViewDeadline);
  auto repo = RepoDeny::of(deadline, *dir, requestCaller(r));
  if (!repo) return gitFail(w, repo.error());
  // The names come back from the top level, so each is checked where it lies.
  std::vector<std::string> args = {"ls-tree", "-l", "-z", "--full-name", ref, "--"};
  // The ending slash makes git list what is in the folder; without it the answer would be the
  // folder's own entry. Slashes already there are removed first, so "src" and "src//" both become
  // "src/".
  if (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    args.push_back(path + "/");
  }
  auto g = runGit(deadline, *dir, args);
  if (!g.ok) return gitFail(w, g.error);
  json entries = json::array();
  // The length is given because a plain "\0" literal would be read as an empty separator. With -z,
  // names arrive unquoted and may even contain newlines.
  for (auto& e : util::split(g.out, std::string_view("\0", 1))) {
    auto tab = e.find('\t');
    if (tab == std::string::npos) continue;
    // Before the tab stand mode, type, object and size. A folder has "-" as its size, which does
    // not parse and becomes 0.
    auto f = util::fields(std::string_view(e).substr(0, tab));
    if (f.size() != 4) continue;
    std::string name = e.substr(tab + 1);
    // Has to run before the name is shortened: the deny check needs the path from the top level,
    // such as "src/a/b.cpp", while the reply carries just "b.cpp".
    if (repo->denies(name)) continue;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    entries.push_back(json{{"name", name}, {"type", f[1]}, {"size", util::parseInt(f[3]).value_or(0)}});
  }
  net::writeJSON(w, json{{"ok", true}, {"entries", std::move(entries)}});
}

void handleGitBlob(net::ResponseWriter& w, net::Request& r) {
  auto dir = gitDir(w, r);
  if (!dir) return;
  std::string path(util::trimSpace(r.query("path")));
  if (path.empty()) return net::httpError(w, "path required", 400);
  std::string ref(util::trimSpace(r.query("ref")));
  if (ref.empty()) ref = "HEAD";
  if (refOrPathBad(ref, path)) return net::httpError(w, "bad ref/path", 400);
  // A repository around a denied folder may hold a copy of what it denies;
  // git reads "ref:path" from the top level, so that is where it is checked.
  auto deadline = gitDeadlineIn(kViewDeadline);
  auto repo = RepoDeny::of(deadline, *dir, requestCaller(r));
  if (!repo) return gitFail(w, repo.error());
  if (repo->denies(path)) return net::httpError(w, "path not allowed", 403);
  std::string object = ref + ":" + path;
  // The size is asked first so that a large blob is not read into memory just to be thrown away.
  // If this run fails, the read below goes ahead and its error is the one reported.
  auto size = runGit(deadline, *dir, {"cat-file", "-s", object});
  if (size.ok) {
    auto n = util::parseInt(util::trimSpace(size.out));
    // Exactly 200000 bytes still pass; 200001 are answered as truncated with no content.
    if (n && *n > static_cast<int64_t>(kBlobMax))
      return net::writeJSON(w, json{{"ok", true}, {"content", ""}, {"truncated", true}, {"binary", false}});
  }
  auto g = runGit(deadline, *dir, {"cat-file", "blob", object});
  if (!g.ok) return gitFail(w, g.error);
  // A NUL byte anywhere marks the blob as binary, and its content is left out of the JSON.
  if (g.out.find('\0') != std::string::npos)
    return net::writeJSON(w, json{{"ok", true}, {"content", ""}, {"truncated", false}, {"binary", true}});
  // Still needed after the size check: that size may have been unreadable, or a ref such as HEAD
  // may have moved between the two runs.
  bool cut = g.out.size() > kBlobMax;
  if (cut) g.out.resize(kBlobMax);
  net::writeJSON(w, json{{"ok", true}, {"content", g.out}, {"truncated", cut}, {"binary", false}});
}

}  // namespace files
