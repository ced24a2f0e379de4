// Git actions against real repositories: preview, approval, execution, and
// every refusal between them.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "files/git_actions.hpp"
#include "files/git_runner.hpp"
#include "git_fixture.hpp"
#include "net/server.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

using namespace files_test;

namespace {

// Takes git actions through the handlers against a real clone and its bare origin. A preview
// answers with an action_id, an approve call for that id records the decision, and an execute call
// runs git; `run` chains the three. Since the handlers remember an action between requests, each
// id is read from the preview's reply and passed on, and SetUp resets that state for each test.
// Refusals are checked by status or exact body, effects by asking git. The last test goes below
// the handlers to the git runner and its deadline.
class GitActions : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    files::resetGitActionsForTest();
  }
  net::ResponseRecorder preview(const json& b, const std::string& token = kOwner) {
    return call(files::handleGitActionPreview, req("POST", "/api/v1/git/actions/preview", util::jsonEncode(b), token));
  }
  // Calls the handlers without a route table, so the id in the path has no effect until
  // setPathValue hands it over. A verb other than "approve" goes to the execute handler.
  net::ResponseRecorder act(const std::string& id, const std::string& verb, const std::string& b = "",
                            const std::string& token = kOwner) {
    auto r = req("POST", "/api/v1/git/actions/" + id + "/" + verb, b, token);
    r.setPathValue("id", id);
    return call(verb == "approve" ? files::handleGitActionApprove : files::handleGitActionExecute, r);
  }
  // Preview, approve, execute; returns the execution's answer.
  net::ResponseRecorder run(const json& b) {
    auto p = preview(b);
    // EXPECT rather than ASSERT, because ASSERT returns void and this method must return a
    // recorder.
    EXPECT_EQ(p.code(), 200) << p.body();
    std::string id = body(p).value("action_id", "");
    EXPECT_EQ(act(id, "approve", R"({"approve":true})").code(), 200);
    return act(id, "execute");
  }
  // The kind carries a leading space and a capital on purpose: the preview reply must still say
  // "commit", so the handler has to normalise it.
  json commitReq() { return json{{"dir", work}, {"kind", " Commit"}, {"message", "add b"}}; }
};

TEST_F(GitActions, CommitThenPushReachOrigin) {
  writeFile(work + "/b.txt", "b");
  git(work, {"add", "b.txt"});
  auto p = preview(commitReq());
  ASSERT_EQ(p.code(), 200) << p.body();
  auto pb = body(p);
  EXPECT_EQ(pb["kind"], "commit");
  EXPECT_EQ(pb["risk"], "high");
  EXPECT_NE(pb["preview"].get<std::string>().find("b.txt"), std::string::npos);
  std::string id = pb["action_id"];
  EXPECT_TRUE(id.starts_with("ga_"));
  // The prefix "ga_" takes 3 characters, which leaves 16 for the rest of the id.
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(pb["expires_at"].get<std::string>().size() >= 20, true);
  // Not yet approved; another device may neither approve nor run it.
  EXPECT_EQ(act(id, "execute").body(), "explicit approval required\n");
  // None of these refusals may use up the action: the owner's approval two lines on still succeeds
  // on the same id.
  EXPECT_EQ(act(id, "approve", R"({"approve":true})", deviceToken).code(), 403);
  // An empty body is an error and leaves the action pending, unlike "{}", which is valid JSON and
  // counts as a rejection.
  EXPECT_EQ(act(id, "approve", "").body(), "bad json\n");
  EXPECT_EQ(act(id, "approve", R"({"approve":true})").code(), 200);
  EXPECT_EQ(act(id, "execute", "", deviceToken).body(), "action belongs to another device\n");
  auto e = act(id, "execute");
  ASSERT_EQ(e.code(), 200) << e.body();
  EXPECT_NE(body(e)["output"].get<std::string>().find("add b"), std::string::npos);
  // A successful execution consumes the action, so a repeat gets the same answer as an expired one
  // and cannot commit twice.
  EXPECT_EQ(act(id, "execute").body(), "action missing or expired\n");

  e = run(json{{"dir", work}, {"kind", "push"}});
  ASSERT_EQ(e.code(), 200) << e.body();
  EXPECT_NE(git(origin, {"log", "--oneline"}).find("add b"), std::string::npos);
  // `this->` is needed: within its own initialiser the plain name would mean the new variable, not
  // the fixture's method.
  const auto audited = this->audited();
  // Two entries for each action, its approval and its execution; index 2 is the push's approval.
  // The refused calls above leave no entry.
  ASSERT_EQ(audited.size(), 4u);
  EXPECT_EQ(audited[0], "git.action.approval " + id + " commit approve=true");
  EXPECT_EQ(audited[1], "git.commit " + id + " work");
  EXPECT_TRUE(audited[3].starts_with("git.push ga_"));
}

TEST_F(GitActions, ChangesAfterPreviewAreRefusedUntilRestored) {
  writeFile(work + "/b.txt", "b");
  git(work, {"add", "b.txt"});
  auto p = preview(commitReq());
  std::string id = body(p)["action_id"];
  ASSERT_EQ(act(id, "approve", R"({"approve":true})").code(), 200);
  // Staging a second file after approval alters what the commit would hold, so the approved
  // preview no longer describes it.
  writeFile(work + "/c.txt", "c");
  git(work, {"add", "c.txt"});
  auto e = act(id, "execute");
  EXPECT_EQ(e.code(), 409);
  EXPECT_EQ(e.body(), "repository changed after preview; request a new approval\n");
  // Takes c.txt out of the index but leaves it in the folder. The same approval then works, so a
  // 409 does not consume the action, and a new untracked file does not count as a change.
  git(work, {"reset", "-q", "c.txt"});
  e = act(id, "execute");
  EXPECT_EQ(e.code(), 200) << e.body();
  EXPECT_EQ(git(work, {"show", "--name-only", "--format=", "HEAD"}), "b.txt\n");
}

TEST_F(GitActions, RejectionAndExpiry) {
  writeFile(work + "/b.txt", "b");
  git(work, {"add", "b.txt"});
  std::string id = body(preview(commitReq()))["action_id"];
  // The reply is 200 because the decision was recorded, yet the action is finished: executing it
  // or approving it afterwards both give 410.
  EXPECT_EQ(act(id, "approve", "{}").code(), 200);  // no "approve": a rejection
  EXPECT_EQ(act(id, "execute").code(), 410);
  EXPECT_EQ(act(id, "approve", R"({"approve":true})").code(), 410);
  EXPECT_EQ(act("ga_unknown", "execute").code(), 410);

  util::FakeClock clock;
  // Installed before the preview, so that the action's expiry is reckoned on the fake clock. Being
  // declared after `clock`, it is also destroyed first and never outlives the clock it uses.
  util::ScopedClock use(clock);
  id = body(preview(commitReq()))["action_id"];
  EXPECT_EQ(act(id, "approve", R"({"approve":true})").code(), 200);
  // The approval was given before the clock moved and does not keep the action alive: 301 seconds
  // on, it has expired.
  clock.advance(std::chrono::seconds(301));
  EXPECT_EQ(act(id, "execute").body(), "action missing or expired\n");
}

// A remote must be given by name: an option, a path, a file URL and an https URL all get the same
// refusal, even when the path is the real origin inside the permitted root. The branch "a..b"
// passes that check and fails a later one with its own text.
TEST_F(GitActions, PreviewRefusals) {
  struct Case {
    json body;
    int status;
    const char* text;
  } cases[] = {
      {json{{"dir", work}, {"kind", "commit"}, {"message", "m"}}, 409, "no staged changes\n"},
      {json{{"dir", work}, {"kind", "merge"}}, 400, "kind must be commit, push, fetch or pull\n"},
      {json{{"dir", outside}, {"kind", "push"}}, 403, "dir not allowed\n"},
      {json{{"dir", work}, {"kind", "push"}, {"remote", "--upload-pack=x"}}, 400, "bad remote/branch\n"},
      {json{{"dir", work}, {"kind", "push"}, {"branch", "-x"}}, 400, "bad remote/branch\n"},
      {json{{"dir", work}, {"kind", "push"}, {"remote", origin}}, 400, "bad remote/branch\n"},
      {json{{"dir", work}, {"kind", "fetch"}, {"remote", "file://" + origin}}, 400, "bad remote/branch\n"},
      {json{{"dir", work}, {"kind", "push"}, {"remote", "https://example.com/x.git"}}, 400, "bad remote/branch\n"},
      {json{{"dir", work}, {"kind", "push"}, {"branch", "a..b"}}, 400, "invalid branch\n"},
      {json{{"dir", work}, {"kind", "commit"}, {"message", std::string(201, 'm')}}, 400,
       "commit message required (max 200 bytes)\n"},
      {json{{"dir", work}, {"kind", "commit"}, {"message", ""}}, 400, "commit message required (max 200 bytes)\n"},
  };
  // Runs while nothing is staged, which the first case depends on. The bad messages still answer
  // 400 rather than 409, so the message is checked before the index.
  for (auto& c : cases) {
    auto w = preview(c.body);
    EXPECT_EQ(w.code(), c.status) << c.body.dump();
    EXPECT_EQ(w.body(), c.text) << c.body.dump();
  }
  // With a file staged, a message of exactly 200 bytes passes where 201 was refused: the limit is
  // inclusive.
  writeFile(work + "/b.txt", "b");
  git(work, {"add", "b.txt"});
  EXPECT_EQ(preview(json{{"dir", work}, {"kind", "commit"}, {"message", std::string(200, 'm')}}).code(), 200);
  // Sent without the `preview` helper, since that encodes a json value and could not produce
  // broken text.
  EXPECT_EQ(call(files::handleGitActionPreview, req("POST", "/api/v1/git/actions/preview", "[")).body(), "bad json\n");
}

TEST_F(GitActions, NetworkPreviewsOutsideARepositoryAreGitsFailure) {
  // The folder lies inside the permitted root, so the folder check passes and the failure comes
  // from git, reported as ok=false in a 200 reply.
  std::filesystem::create_directories(root + "/plain");
  for (const char* kind : {"push", "fetch", "pull"}) {
    auto w = preview(json{{"dir", root + "/plain"}, {"kind", kind}});
    ASSERT_EQ(w.code(), 200) << kind << ": " << w.body();
    EXPECT_EQ(body(w)["ok"], false) << kind;
    EXPECT_NE(body(w)["error"].get<std::string>().find("not a git repository"), std::string::npos) << w.body();
  }
  // A repository without the remote named (the default "origin" here) says
  // so the same way.
  std::string lonely = root + "/lonely";
  git(root, {"init", "-q", lonely});
  git(lonely, {"commit", "-q", "--allow-empty", "-m", "one"});
  for (const char* kind : {"push", "fetch", "pull"}) {
    // An empty remote falls back to "origin", which this repository lacks just as it lacks
    // "upstream".
    for (std::string remote : {"", "upstream"}) {
      auto w = preview(json{{"dir", lonely}, {"kind", kind}, {"remote", remote}});
      ASSERT_EQ(w.code(), 200) << kind << ": " << w.body();
      EXPECT_EQ(body(w)["ok"], false) << kind;
      std::string name = remote.empty() ? "origin" : remote;
      EXPECT_EQ(body(w)["error"], "remote \"" + name + "\" does not exist in this repository") << w.body();
    }
  }
  // The form of the remote is judged before its existence: a path gets the 400 even in a
  // repository with no remotes at all.
  EXPECT_EQ(preview(json{{"dir", lonely}, {"kind", "push"}, {"remote", "../elsewhere"}}).body(), "bad remote/branch\n");
}

TEST_F(GitActions, FetchAndPull) {
  auto f = preview(json{{"dir", work}, {"kind", "fetch"}});
  ASSERT_EQ(f.code(), 200) << f.body();
  EXPECT_EQ(body(f)["preview"], "Already up to date; nothing to fetch.");
  // Another clone pushes a commit; fetch, then pull it by fast-forward.
  std::string other = root + "/other";
  git(root, {"clone", "-q", origin, other});
  git(other, {"commit", "-q", "--allow-empty", "-m", "from other"});
  git(other, {"push", "-q", "origin", "HEAD:main"});
  auto e = run(json{{"dir", work}, {"kind", "fetch"}});
  ASSERT_EQ(e.code(), 200) << e.body();
  auto p = preview(json{{"dir", work}, {"kind", "pull"}});
  ASSERT_EQ(p.code(), 200) << p.body();
  EXPECT_NE(body(p)["preview"].get<std::string>().find("from other"), std::string::npos);
  std::string id = body(p)["action_id"];
  // The answer is not checked here; a failed approval would show as a failed execution on the next
  // line.
  act(id, "approve", R"({"approve":true})");
  ASSERT_EQ(act(id, "execute").code(), 200);
  EXPECT_NE(git(work, {"log", "-1", "--format=%s"}).find("from other"), std::string::npos);
  // Diverged: a local commit and another remote one.
  git(work, {"commit", "-q", "--allow-empty", "-m", "local"});
  git(other, {"commit", "-q", "--allow-empty", "-m", "remote 2"});
  git(other, {"push", "-q", "origin", "HEAD:main"});
  // The clone has not fetched since "remote 2" was pushed, so by its own origin/main it is merely
  // one commit ahead. The 409 can only come from a preview that asks the remote.
  auto d = preview(json{{"dir", work}, {"kind", "pull"}});
  EXPECT_EQ(d.code(), 409);
  EXPECT_EQ(d.body(),
            "not a fast-forward: local branch has diverged from origin/main \u2014 resolve with merge/rebase outside "
            "the Git API\n");
}

// Searches the command line of each process in /proc. The arguments there are separated by NUL
// bytes, which std::string::find passes over, so a needle within one argument is found.
bool processWithArg(const std::string& needle) {
  DIR* d = ::opendir("/proc");
  bool found = false;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // A process may end while it is read (the read fails with ESRCH): it is
    // gone, so it does not count.
    std::string cmd = util::readFile(std::string("/proc/") + e->d_name + "/cmdline", 1 << 16).value_or("");
    if (cmd.find(needle) != std::string::npos) found = true;
  }
  if (d) ::closedir(d);
  return found;
}

TEST_F(GitActions, AHangingCredentialHelperEndsAtTheDeadline) {
  // A loopback "server" that asks for credentials; the helper never answers.
  auto srv = net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request&) {
    // The 401 with a Basic challenge is what makes git turn to its credential helper.
    w.header().set("WWW-Authenticate", "Basic realm=\"x\"");
    w.writeHeader(401);
  });
  ASSERT_TRUE(srv) << srv.error();
  git(work, {"remote", "add", "locked", "http://" + (*srv)->addr() + "/repo.git"});
  // A duration of this process's own, so a helper of another run of the
  // suite on the machine is never taken for ours.
  char secs[32];
  // The pid becomes the decimals: pid 12345 gives "41.0012345". At 41 seconds the sleep outlasts
  // every wait in this test, so only a kill can end it in time.
  std::snprintf(secs, sizeof secs, "41.%07d", int(::getpid()));
  // The "!" makes git run the value through a shell, with the operation's name appended. The
  // closing "; true" takes that word, which sleep would otherwise reject as an argument and exit
  // at once.
  git(work, {"config", "credential.helper", std::string("!sleep ") + secs + "; true"});
  auto t0 = std::chrono::steady_clock::now();
  auto g = files::runGit(files::gitDeadlineIn(std::chrono::milliseconds(1500)), work,
                         {"-c", "protocol.ext.allow=never", "fetch", "locked"});
  EXPECT_FALSE(g.ok);
  // Generous beside the 1.5 second deadline, for a slow machine, but far below the 41 seconds of
  // the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Killed with git's process group; the kernel may take a moment to tear
  // the helper down, but it never lives on.
  auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processWithArg(secs) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Looks again because the loop also ends when its five seconds run out.
  EXPECT_FALSE(processWithArg(secs));
  (*srv)->stop();
}

}  // namespace
