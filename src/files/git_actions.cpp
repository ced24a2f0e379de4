/*
 * Lets a client run commit, push, fetch or pull on a permitted working tree in three requests:
 * preview, approve, execute. The preview checks the input, asks git what would happen and stores
 * an action with a hash of the repository's state. Approval marks that action; execution
 * recomputes the hash and goes on only when it is unchanged. Actions live in one map under
 * gitActionsMu, which is held for short bookkeeping and not while git runs, and a second lock per
 * folder keeps executions there apart. An action answers only to the request token that previewed
 * it.
 */
#include "files/git_actions.hpp"

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "files/body_json.hpp"
#include "files/git_denied.hpp"
#include "files/git_runner.hpp"
#include "files/git_views.hpp"
#include "files/request_auth.hpp"
#include "files/roots.hpp"
#include "net/reply.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/rand_token.hpp"
#include "util/strings.hpp"

namespace files {

namespace {

constexpr auto kActionLife = std::chrono::minutes(5);
constexpr size_t kTextMax = 20000;
constexpr const char* kChanged = "repository changed after preview; request a new approval";
constexpr const char* kNoStaged = "no staged changes";

struct gitAction {
  std::string ID, Kind, Dir, Message, Remote, Branch, Head, Upstream, UpstreamHash, Snapshot, TokenHash;
  util::WallTime Expires;
  // Approved is set by the approval, Executing holds off a second run, and Used is final, set by a
  // rejection or a successful run.
  bool Approved = false, Executing = false, Used = false;
};

// Guards both maps below, but not the mutexes inside gitRepoLocks, which are waited on after this
// one is released.
std::mutex gitActionsMu;
std::map<std::string, gitAction> gitActions;
std::map<std::string, std::shared_ptr<std::mutex>> gitRepoLocks;

// Network operations never run git's "ext::" transport, which executes a
// command named in the URL.
std::vector<std::string> netArgs(std::vector<std::string> args) {
  // git takes -c only before the subcommand, so the pair goes to the front.
  args.insert(args.begin(), {"-c", "protocol.ext.allow=never"});
  return args;
}

std::string trimmed(const std::string& s) { return std::string(util::trimSpace(s)); }

std::string cut(std::string s) {
  if (s.size() > kTextMax) {
    s.resize(kTextMax);
    s += "\n\u2026 (truncated)";
  }
  return s;
}

std::string gitActionTokenHash(const net::Request& r) { return util::sha256Hex(requestToken(r)); }

std::optional<std::string> resolveGitActionDir(const std::string& text, Caller who) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  auto [dir, ok] = diffDirAllowed(t, who);
  struct stat st {};
  if (!ok || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

struct Snapshot {
  bool ok = false;
  bool actionError = false;  // the error is ours ("no staged changes"), not git's
  std::string head, snapshot, error;
};

// Hashes the state an approval covers: HEAD's commit, the branch, the kind and a part that depends
// on the kind. The NUL separators keep neighbouring fields from running together, as "ab" + "c"
// and "a" + "bc" would.
Snapshot gitActionSnapshot(GitDeadline deadline, const gitAction& a) {
  Snapshot s;
  auto head = runGit(deadline, a.Dir, {"rev-parse", "HEAD"});
  // The comma runs the assignment first, then s is returned with ok still false. A repository
  // without a commit ends here.
  if (!head.ok) return s.error = head.error, s;
  // Fails on a detached HEAD, so each kind needs a checked-out branch.
  auto branch = runGit(deadline, a.Dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!branch.ok) return s.error = branch.error, s;
  s.head = trimmed(head.out);
  std::string text = s.head + '\0' + trimmed(branch.out) + '\0' + a.Kind;
  if (a.Kind == "pull") {
    // For a pull the upstream's commit joins the text, so a later fetch that moves the tracking
    // ref voids the approval.
    auto up = runGit(deadline, a.Dir, {"rev-parse", "--verify", "--quiet", a.Upstream});
    if (!up.ok) return s.error = up.error, s;
    text += '\0' + a.Remote + '\0' + a.Branch + '\0' + trimmed(up.out);
  } else if (a.Kind == "push" || a.Kind == "fetch") {
    text += '\0' + a.Remote + '\0' + a.Branch;
  } else {
    // The raw output lists modes and blob ids of staged files, so staging other content changes
    // the hash while unstaged edits do not.
    auto staged = runGit(deadline, a.Dir, {"diff", "--cached", "--raw", "-z", "--no-renames"});
    if (!staged.ok) return s.error = staged.error, s;
    if (staged.out.empty()) {
      s.actionError = true;
      s.error = kNoStaged;
      return s;
    }
    text += '\0' + staged.out;
  }
  s.snapshot = util::sha256Hex(text);
  s.ok = true;
  return s;
}

// RFC 3339 in the PC's local time with its offset.
std::string localRFC3339(util::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // An offset of -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return std::string(buf) + util::sprintf("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

// The repository's configured remotes; git's failure (not a repository, a
// damaged configuration) as it is.
GitOutput listRemotes(GitDeadline deadline, const std::string& dir) { return runGit(deadline, dir, {"remote"}); }

bool remoteListed(const GitOutput& remotes, const std::string& remote) {
  for (auto& l : util::split(remotes.out, "\n"))
    if (trimmed(l) == remote) return true;
  return false;
}

// A remote's name as `git remote add` would take it: no URL, no path.
bool plainRemoteName(std::string_view name) {
  if (name.empty() || name.starts_with(".") || name.starts_with("/") || name.starts_with("~")) return false;
  return name.find(':') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

void handleGitActionPreview(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = readBodyObject(r, 32768);
  std::optional<std::string> dirText, kind, message, remote, branch;
  if (body) {
    dirText = textMember(*body, "dir");
    kind = textMember(*body, "kind");
    message = textMember(*body, "message");
    remote = textMember(*body, "remote");
    branch = textMember(*body, "branch");
  }
  // A missing member is "" and passes; only an undecodable body or a member that is not text stops
  // here.
  if (!dirText || !kind || !message || !remote || !branch) return net::httpError(w, "bad json", 400);
  // Each of them ends up in git's argument vector, where a NUL would cut it.
  for (const auto* t : {&*dirText, &*kind, &*message, &*remote, &*branch})
    if (hasNul(*t)) return net::httpError(w, kNulPathError, 400);
  auto dir = resolveGitActionDir(*dirText, requestCaller(r));
  if (!dir) return net::httpError(w, "dir not allowed", 403);
  gitAction a;
  std::string tok = util::randToken(12);
  // Without randomness two actions would share the id "ga_" and one would
  // overwrite the other.
  if (tok.empty()) return net::httpError(w, "entropy unavailable", 500);
  a.ID = "ga_" + tok;
  a.Kind = util::toLower(trimmed(*kind));
  a.Dir = *dir;
  a.Message = trimmed(*message);
  a.Remote = trimmed(*remote);
  a.Branch = trimmed(*branch);
  a.TokenHash = gitActionTokenHash(r);
  // The five minutes start here, before the git calls, so a slow preview shortens the time left
  // for approval.
  a.Expires = util::now() + kActionLife;
  if (a.Kind != "commit" && a.Kind != "push" && a.Kind != "fetch" && a.Kind != "pull")
    return net::httpError(w, "kind must be commit, push, fetch or pull", 400);
  const bool network = a.Kind != "commit";
  if (network) {
    if (a.Remote.empty()) a.Remote = "origin";
    if (a.Remote.starts_with("-") || a.Branch.starts_with("-")) return net::httpError(w, "bad remote/branch", 400);
  } else if (a.Message.empty() || a.Message.size() > 200) {
    return net::httpError(w, "commit message required (max 200 bytes)", 400);
  }
  // One deadline spans the git calls of the preview; the kinds that fetch get 30 seconds.
  auto deadline =
      gitDeadlineIn(a.Kind == "fetch" || a.Kind == "pull" ? std::chrono::seconds(30) : std::chrono::seconds(10));
  // Only a remote the user configured for this repository: a URL or a path
  // from a device could send the branch anywhere or fetch from anywhere.
  // A folder that is no repository is git's failure like any other, not a
  // bad remote.
  if (network) {
    GitOutput remotes = listRemotes(deadline, a.Dir);
    if (!remotes.ok) return gitFail(w, remotes.error);
    if (!remoteListed(remotes, a.Remote)) {
      // A URL or a path is refused as such; a plain name this repository
      // does not have (a clone without "origin") is the repository's state,
      // said as plainly as any other failure of git.
      if (!plainRemoteName(a.Remote)) return net::httpError(w, "bad remote/branch", 400);
      return gitFail(w, "remote " + util::goQuote(a.Remote) + " does not exist in this repository");
    }
  }
  // A fetch may leave the branch empty and then names only the remote; push and pull need a target
  // and take the checked-out branch.
  if ((a.Kind == "push" || a.Kind == "pull") && a.Branch.empty()) {
    auto g = runGit(deadline, a.Dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!g.ok) return gitFail(w, g.error);
    a.Branch = trimmed(g.out);
  }
  if ((a.Kind == "push" || a.Kind == "pull" || (a.Kind == "fetch" && !a.Branch.empty())) &&
      !runGit(deadline, a.Dir, {"check-ref-format", "--branch", a.Branch}).ok)
    return net::httpError(w, "invalid branch", 400);
  if (a.Kind == "pull") {
    // A pull fetches now, so the approval covers an exact commit; execution merges that commit
    // without fetching again.
    auto f = runGit(deadline, a.Dir, netArgs({"fetch", "--no-tags", a.Remote, a.Branch}));
    if (!f.ok) return gitFail(w, f.error);
    a.Upstream = a.Remote + "/" + a.Branch;
    auto up = runGit(deadline, a.Dir, {"rev-parse", "--verify", "--quiet", a.Upstream});
    if (!up.ok) return gitFail(w, up.error);
    a.UpstreamHash = trimmed(up.out);
    // Succeeds also when HEAD equals the upstream, which leads to the "Already up to date."
    // preview.
    if (!runGit(deadline, a.Dir, {"merge-base", "--is-ancestor", "HEAD", a.UpstreamHash}).ok)
      return net::httpError(w,
                            "not a fast-forward: local branch has diverged from " + a.Upstream +
                                " \u2014 resolve with merge/rebase outside the Git API",
                            409);
  }
  // Taken after the pull's fetch: a hash from before it would hold the old upstream and fail to
  // match at execution.
  Snapshot snap = gitActionSnapshot(deadline, a);
  if (!snap.ok) {
    if (snap.actionError) return net::httpError(w, snap.error, 409);
    return gitFail(w, snap.error);
  }
  a.Head = snap.head;
  a.Snapshot = snap.snapshot;
  // The preview lists file names: a denied one is left out, as in the views.
  auto repo = RepoDeny::of(deadline, a.Dir, requestCaller(r));
  if (!repo) return gitFail(w, repo.error());
  std::string preview;
  if (a.Kind == "pull") {
    preview =
        runGit(deadline, a.Dir, {"log", "--oneline", "--no-decorate", "--max-count=50", "HEAD.." + a.UpstreamHash}).out;
    while (!preview.empty() && preview.back() == '\n') preview.pop_back();
    auto stat = runGit(deadline, a.Dir, withPathspecs({"diff", "--stat", "HEAD.." + a.UpstreamHash}, *repo)).out;
    if (!trimmed(stat).empty()) preview += "\n\n" + stat;
    if (trimmed(preview).empty()) preview = "Already up to date.";
  } else if (a.Kind == "push") {
    preview = runGit(deadline, a.Dir, withPathspecs({"status", "--short", "--branch"}, *repo)).out;
  } else if (a.Kind == "fetch") {
    std::vector<std::string> args = {"fetch", "--dry-run", "--no-tags", a.Remote};
    if (!a.Branch.empty()) args.push_back(a.Branch);
    // git fetch reports its ref updates on stderr, so both streams are read.
    auto g = runGitCombined(deadline, a.Dir, netArgs(args));
    if (!g.ok) return gitFail(w, g.error);
    preview = trimmed(g.out).empty() ? "Already up to date; nothing to fetch." : g.out;
  } else {
    preview = runGit(deadline, a.Dir, withPathspecs({"diff", "--cached", "--stat"}, *repo)).out;
  }
  json reply{{"ok", true},
             {"action_id", a.ID},
             {"kind", a.Kind},
             {"head", a.Head},
             {"branch", a.Branch},
             {"remote", a.Remote},
             {"preview", cut(preview)},
             {"risk", "high"},
             {"expires_at", localRFC3339(a.Expires)}};
  {
    std::lock_guard lk(gitActionsMu);
    auto now = util::now();
    // Dead actions are swept here, when a preview is stored, so findAction has to test expiry and
    // use itself. A running action can be swept too once its time is over.
    std::erase_if(gitActions, [&](const auto& kv) { return kv.second.Used || now > kv.second.Expires; });
    gitActions[a.ID] = a;
  }
  net::writeJSON(w, reply);
}

namespace {

// Under gitActionsMu: the caller's live action, or nullptr with the answer
// (410/403) written.
gitAction* findAction(net::ResponseWriter& w, const net::Request& r, const std::string& tokenHash) {
  auto it = gitActions.find(r.pathValue("id"));
  // Unknown, expired and used ids get the same 410, before the owner is compared.
  if (it == gitActions.end() || util::now() > it->second.Expires || it->second.Used) {
    net::httpError(w, "action missing or expired", 410);
    return nullptr;
  }
  if (it->second.TokenHash != tokenHash) {
    net::httpError(w, "action belongs to another device", 403);
    return nullptr;
  }
  // Points into the map, so it is valid only while the lock is held.
  return &it->second;
}

}  // namespace

void handleGitActionApprove(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  auto body = readBodyObject(r, 4096);
  std::optional<bool> approve;
  if (body) {
    try {
      // A missing member counts as false, which is a rejection.
      approve = util::jbool(*body, "approve").value_or(false);
    } catch (const util::JsonTypeError&) {}
  }
  if (!approve) return net::httpError(w, "bad json", 400);
  std::string tokenHash = gitActionTokenHash(r);
  std::string detail;
  {
    std::lock_guard lk(gitActionsMu);
    gitAction* a = findAction(w, r, tokenHash);
    if (!a) return;
    // A rejection uses the action up; it cannot be approved afterwards.
    if (*approve) a->Approved = true;
    else a->Used = true;
    // Built under the lock because a points into the map; the audit follows once the lock is
    // released.
    detail = a->ID + " " + a->Kind + " approve=" + (*approve ? "true" : "false");
  }
  auditRequest(r, "git.action.approval", detail);
  net::writeJSON(w, json{{"ok", true}, {"approved", *approve}});
}

void handleGitActionExecute(net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  std::string tokenHash = gitActionTokenHash(r);
  gitAction a;
  std::shared_ptr<std::mutex> repoLock;
  {
    std::lock_guard lk(gitActionsMu);
    gitAction* found = findAction(w, r, tokenHash);
    if (!found) return;
    // Tested and set under one lock, so of two simultaneous requests just one goes on and the
    // other gets 409.
    if (!found->Approved || found->Executing) return net::httpError(w, "explicit approval required", 409);
    found->Executing = true;
    // A copy, so the git calls below can run without gitActionsMu.
    a = *found;
    auto& l = gitRepoLocks[a.Dir];
    if (!l) l = std::make_shared<std::mutex>();
    repoLock = l;
  }
  // Waits for another execution in the same folder. The 90 seconds start after the wait, and the
  // snapshot below sees what that execution left.
  std::lock_guard repo(*repoLock);
  auto deadline = gitDeadlineIn(std::chrono::seconds(90));
  GitOutput result;
  Snapshot snap = gitActionSnapshot(deadline, a);
  if (!snap.ok) {
    result.error = snap.error;
  } else if (snap.snapshot != a.Snapshot) {
    result.error = kChanged;
  } else if (a.Kind == "pull") {
    result = runGit(deadline, a.Dir, {"merge", "--ff-only", a.UpstreamHash});
  } else if (a.Kind == "push") {
    // Pushes the checked-out commit to the named branch, whatever the local branch is called.
    result = runGit(deadline, a.Dir, netArgs({"push", a.Remote, "HEAD:refs/heads/" + a.Branch}));
  } else if (a.Kind == "fetch") {
    std::vector<std::string> args = {"fetch", "--no-tags", a.Remote};
    if (!a.Branch.empty()) args.push_back(a.Branch);
    result = runGitCombined(deadline, a.Dir, netArgs(args));
  } else {
    result = runGit(deadline, a.Dir, {"commit", "-m", a.Message});
  }
  {
    std::lock_guard lk(gitActionsMu);
    // Looked up again because a preview may have swept the action meanwhile.
    if (auto it = gitActions.find(a.ID); it != gitActions.end()) {
      // A failed run stays approved and can be repeated until it expires; success is final.
      it->second.Executing = false;
      if (result.ok) it->second.Used = true;
    }
  }
  if (!result.ok) return net::httpError(w, result.error, 409);
  auditRequest(r, "git." + a.Kind, a.ID + " " + util::baseName(a.Dir));
  net::writeJSON(w, json{{"ok", true}, {"action_id", a.ID}, {"kind", a.Kind}, {"output", cut(result.out)}});
}

void resetGitActionsForTest() {
  std::lock_guard lk(gitActionsMu);
  gitActions.clear();
}

}  // namespace files
