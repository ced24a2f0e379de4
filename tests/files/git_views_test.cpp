// The read-only git views and the working-tree diff, against real git.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "files/git_views.hpp"
#include "git_fixture.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "session/manager.hpp"
#include "util/eventually.hpp"

using namespace files_test;

namespace {

// Checks the read-only git views and the diff handler on real repositories, and two text helpers
// on plain strings. A test shapes the repository with git and writeFile, sends a GET and compares
// the parsed reply. `get` expects 200 even when git fails, since the views report that as ok=false
// inside the reply; refusals by the handlers themselves carry another status, and those tests use
// `call`. Later tests repeat the views with a device's token and the owner's, and use a live
// server to show that waiting diffs hold no worker.
class GitViews : public GitFixture {
 protected:
  json get(void (*h)(net::ResponseWriter&, net::Request&), const std::string& target) {
    auto w = call(h, req("GET", target));
    EXPECT_EQ(w.code(), 200) << w.body();
    return body(w);
  }
};

// The branch name ends at the "..." before the upstream, and counts come from the brackets:
// "[ahead 2, behind 1]" gives 2 and 1. A vanished upstream or a count that is no number gives 0,
// and a detached head is named "HEAD".
TEST(StatusHead, HeaderLines) {
  struct Case {
    const char* line;
    const char* branch;
    int ahead, behind;
  } cases[] = {
      {"## main...origin/main [ahead 2, behind 1]", "main", 2, 1},
      {"## main...origin/main [gone]", "main", 0, 0},
      {"## main...origin/main [behind x]", "main", 0, 0},
      {"## HEAD (no branch)", "HEAD", 0, 0},
      {"## No commits yet on main", "main", 0, 0},
      {"## feature", "feature", 0, 0},
  };
  for (auto& c : cases) {
    auto h = files::parseStatusHead(c.line);
    EXPECT_EQ(h.branch, c.branch) << c.line;
    EXPECT_EQ(h.ahead, c.ahead) << c.line;
    EXPECT_EQ(h.behind, c.behind) << c.line;
  }
}

// cutDiffText edits its argument in place and returns whether it cut. The marker is added after
// the 200000 bytes kept, so one byte too many yields a text of 200016 bytes, longer than the limit
// itself.
TEST(DiffCut, AtTheByteLimit) {
  std::string exact(200000, 'x'), over(200001, 'x');
  EXPECT_FALSE(files::cutDiffText(exact));
  EXPECT_EQ(exact.size(), 200000u);
  EXPECT_TRUE(files::cutDiffText(over));
  EXPECT_EQ(over, std::string(200000, 'x') + "\n\u2026 (truncated)");
}

TEST_F(GitViews, StatusFilesAndHeader) {
  writeFile(work + "/new.txt", "n");
  writeFile(work + "/a.txt", "changed\n");
  auto b = get(files::handleGitStatus, "/api/git/status?dir=" + q(work));
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["branch"], "main");
  ASSERT_EQ(b["files"].size(), 2u);
  // x is the index column and y the working-tree column, so an edit that is not staged has a blank
  // x. xy is the pair without the blank: "M", not " M".
  EXPECT_EQ(b["files"][0], (json{{"path", "a.txt"}, {"x", " "}, {"y", "M"}, {"xy", "M"}}));
  EXPECT_EQ(b["files"][1], (json{{"path", "new.txt"}, {"x", "?"}, {"y", "?"}, {"xy", "??"}}));
  // Not a repository: git's own message inside a 200 reply.
  std::filesystem::create_directories(root + "/plain");
  b = get(files::handleGitStatus, "/api/git/status?dir=" + q(root + "/plain"));
  EXPECT_EQ(b["ok"], false);
  EXPECT_NE(b["error"].get<std::string>().find("not a git repository"), std::string::npos);
  // Folder checks come first.
  EXPECT_EQ(call(files::handleGitStatus, req("GET", "/api/git/status")).body(), "dir required\n");
  EXPECT_EQ(call(files::handleGitStatus, req("GET", "/api/git/status?dir=" + q(outside))).code(), 403);
  ::symlink(outside.c_str(), (root + "/out").c_str());
  // The link lies inside the permitted root but leads out of it, so the check must judge the
  // folder it resolves to, not the path as written.
  EXPECT_EQ(call(files::handleGitStatus, req("GET", "/api/git/status?dir=" + q(root + "/out"))).code(), 403);
}

TEST_F(GitViews, LogCountsAndFields) {
  // With the fixture's first commit this makes 102, enough to tell a cap of 100 from a list that
  // simply ran out.
  for (int i = 0; i < 101; ++i) git(work, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i) + " | odd"});
  auto count = [&](const std::string& n) {
    return get(files::handleGitLog, "/api/git/log?dir=" + q(work) + n)["commits"].size();
  };
  EXPECT_EQ(count(""), 30u);
  // Zero, negative and non-numeric counts fall back to the default of 30 instead of failing; a
  // count that is too large is lowered to 100.
  EXPECT_EQ(count("&n=0"), 30u);
  EXPECT_EQ(count("&n=-5"), 30u);
  EXPECT_EQ(count("&n=abc"), 30u);
  EXPECT_EQ(count("&n=500"), 100u);
  auto c = get(files::handleGitLog, "/api/git/log?dir=" + q(work) + "&n=1")["commits"][0];
  // Newest first, so c100 leads. The " | " in the subject must come through whole and not be taken
  // for a break between fields.
  EXPECT_EQ(c["subject"], "c100 | odd");
  EXPECT_EQ(c["author"], "Tester");
  EXPECT_EQ(c["hash"].get<std::string>().size(), 40u);
  EXPECT_TRUE(c["hash"].get<std::string>().starts_with(c["short"].get<std::string>()));
}

TEST_F(GitViews, BranchesTreeAndBlobs) {
  auto br = get(files::handleGitBranches, "/api/git/branches?dir=" + q(work))["branches"];
  ASSERT_EQ(br.size(), 1u);
  EXPECT_EQ(br[0], (json{{"name", "main"}, {"current", true}, {"upstream", "origin/main"}}));

  writeFile(work + "/dir/exact.txt", std::string(200000, 'e'));
  writeFile(work + "/dir/over.txt", std::string(200001, 'o'));
  // The length is given because a literal alone would stop at the NUL, and the NUL is what should
  // mark the file as binary.
  writeFile(work + "/dir/bin.dat", std::string("a\0b", 3));
  git(work, {"add", "."});
  git(work, {"commit", "-q", "-m", "files"});
  // The trailing slashes must not matter: the reply lists what is in the folder, not the folder
  // itself.
  auto tree = get(files::handleGitTree, "/api/git/tree?dir=" + q(work) + "&path=dir//")["entries"];
  ASSERT_EQ(tree.size(), 3u);
  // Entries come in name order, bin.dat, exact.txt, over.txt, which puts this one at index 1.
  EXPECT_EQ(tree[1], (json{{"name", "exact.txt"}, {"type", "blob"}, {"size", 200000}}));
  auto top = get(files::handleGitTree, "/api/git/tree?dir=" + q(work))["entries"];
  EXPECT_EQ(top[1], (json{{"name", "dir"}, {"type", "tree"}, {"size", 0}}));

  auto blob = [&](const std::string& path) {
    return get(files::handleGitBlob, "/api/git/blob?dir=" + q(work) + "&path=" + q(path));
  };
  auto b = blob("dir/exact.txt");
  EXPECT_EQ(b["content"].get<std::string>().size(), 200000u);
  EXPECT_EQ(b["truncated"], false);
  b = blob("dir/over.txt");
  // Unlike a diff, a blob over the limit is not cut: its content is withheld and only the flag
  // tells why.
  EXPECT_EQ(b["content"], "");
  EXPECT_EQ(b["truncated"], true);
  b = blob("dir/bin.dat");
  EXPECT_EQ(b["binary"], true);
  EXPECT_EQ(b["content"], "");
  EXPECT_EQ(blob("nope.txt")["ok"], false);

  for (std::string bad : {"&ref=--output=x&path=a.txt", "&path=-x"}) {
    auto w = call(files::handleGitBlob, req("GET", "/api/git/blob?dir=" + q(work) + bad));
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(w.body(), "bad ref/path\n");
    // Had "--output=x" reached git as an option, git would have written a file x in the folder it
    // runs in.
    EXPECT_FALSE(exists(work + "/x"));
  }
  EXPECT_EQ(call(files::handleGitTree, req("GET", "/api/git/tree?dir=" + q(work) + "&ref=--output=x")).code(), 400);
  EXPECT_EQ(call(files::handleGitBlob, req("GET", "/api/git/blob?dir=" + q(work))).body(), "path required\n");
}

TEST_F(GitViews, RepositoryListFromKnownWorkspaces) {
  // No sessions: the home folder is the one workspace.
  set("QUORVEL_BETA_DIFF_ROOTS", base);
  // The home lies beside `root`, not inside it, so the diff roots were widened to `base` for it to
  // be listed.
  git(home, {"init", "-q", "-b", "trunk"});
  writeFile(home + "/x.txt", "x");
  auto m = session::NewManager();
  net::ResponseRecorder w;
  auto r = req("GET", "/api/git/repos");
  // This handler also takes the session manager, so it does not fit `call` and gets its recorder
  // directly.
  files::handleGitRepos(*m, w, r);
  auto b = body(w);
  ASSERT_EQ(b["repos"].size(), 1u);
  // There is no commit yet, but the branch already has its name, and the untracked x.txt is enough
  // to make the repository dirty.
  EXPECT_EQ(b["repos"][0], (json{{"dir", home}, {"branch", "trunk"}, {"dirty", true}, {"ahead", 0}, {"behind", 0}}));
  set("QUORVEL_BETA_DIFF_ROOTS", root);
  // A fresh recorder, so that the second reply is not mixed with the first. With the home outside
  // the roots the list is empty rather than an error.
  w = net::ResponseRecorder();
  files::handleGitRepos(*m, w, r);
  EXPECT_EQ(body(w)["repos"], json::array());
}

TEST_F(GitViews, WorkingTreeDiff) {
  auto b = get(files::handleDiff, "/api/diff?dir=" + q(work));
  EXPECT_EQ(b, (json{{"dir", work}, {"ok", true}, {"stat", ""}, {"diff", ""}, {"truncated", false}}));
  writeFile(work + "/staged.txt", "s");
  // The diff compares the working tree with the index. This file is the same in both, so it must
  // not appear, while the edit to a.txt below must.
  git(work, {"add", "staged.txt"});
  writeFile(work + "/a.txt", "two\n");
  b = get(files::handleDiff, "/api/diff?dir=" + q(work));
  EXPECT_NE(b["diff"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(b["diff"].get<std::string>().find("staged.txt"), std::string::npos);  // staged only: absent
  EXPECT_NE(b["stat"].get<std::string>().find("a.txt"), std::string::npos);
  std::filesystem::create_directories(root + "/plain");
  b = get(files::handleDiff, "/api/diff?dir=" + q(root + "/plain"));
  EXPECT_EQ(b["ok"], false);
  EXPECT_NE(b["error"].get<std::string>().find("git"), std::string::npos);
  EXPECT_EQ(call(files::handleDiff, req("GET", "/api/diff?dir=" + q(outside))).body(),
            "dir not allowed (outside permitted roots)\n");
}

// A home folder kept in git with its dotfiles: a device reads none of the
// committed credentials through any view, from the top or a subfolder,
// whichever way it names them; the owner reads its own.
TEST_F(GitViews, ARepositoryHoldingCredentialsShowsThemToNoDevice) {
  set("QUORVEL_BETA_DIFF_ROOTS", home);
  writeFile(home + "/.ssh/id_ed25519", "KEY-1\n");
  writeFile(home + "/.config/glab-cli/config.yml", "GLAB-1\n");
  writeFile(home + "/proj/a.txt", "one\n");
  git(home, {"init", "-q", "-b", "main"});
  git(home, {"add", "-A"});
  git(home, {"commit", "-q", "-m", "dotfiles"});
  // The committed and the present key differ, so a blob has to show KEY-1 while a diff would show
  // both. The search for "KEY-" further down catches either.
  writeFile(home + "/.ssh/id_ed25519", "KEY-2\n");
  writeFile(home + "/.config/glab-cli/config.yml", "GLAB-2\n");
  // A harmless change next to the secret ones, so that a device's diff still has something to
  // show.
  writeFile(home + "/proj/a.txt", "two\n");
  const std::string proj = home + "/proj";
  // The owner's pass is the control: it proves that the strings missing from the device's replies
  // really are there to be hidden.
  for (const std::string& token : {deviceToken, std::string(kOwner)}) {
    const bool device = token == deviceToken;
    auto view = [&](void (*h)(net::ResponseWriter&, net::Request&), const std::string& target) {
      return call(h, req("GET", target, "", token));
    };
    auto blob = [&](const std::string& dir, const std::string& path) {
      return view(files::handleGitBlob, "/api/git/blob?dir=" + q(dir) + "&path=" + q(path));
    };
    // Blob paths count from the top of the repository whichever folder is asked about, so the same
    // path must meet the same refusal from `proj`.
    for (const std::string& dir : {home, proj}) {
      auto b = blob(dir, ".ssh/id_ed25519");
      EXPECT_EQ(b.code(), device ? 403 : 200) << dir << ": " << b.body();
      if (!device) { EXPECT_EQ(body(b)["content"], "KEY-1\n"); }
      EXPECT_EQ(blob(dir, ".config/glab-cli/config.yml").code(), device ? 403 : 200) << dir;
      EXPECT_EQ(body(blob(dir, "proj/a.txt"))["content"], "one\n") << dir;  // from the top level
      std::string all;
      for (auto* h : {files::handleDiff, files::handleGitStatus}) all += view(h, "/api/x?dir=" + q(dir)).body();
      all += view(files::handleGitTree, "/api/git/tree?dir=" + q(dir) + "&path=.ssh").body();
      // Asks for `home` on both rounds, because only the top-level listing has ".ssh" as an entry.
      all += view(files::handleGitTree, "/api/git/tree?dir=" + q(home)).body();
      // Without this, empty or failed replies would pass the device's search below, as they hold
      // no secret either.
      EXPECT_NE(all.find("+two"), std::string::npos) << all;
      // Absent for the device and present for the owner, in one comparison. The quotes around .ssh
      // match the name as a whole JSON string, not a longer path that contains it.
      for (const char* secret : {"KEY-", "GLAB-", "id_ed25519", "glab-cli", "\".ssh\""})
        EXPECT_EQ(all.find(secret) == std::string::npos, device) << dir << " " << secret << ": " << all;
    }
    // Neither a ref that names a folder nor a path that climbs from the
    // folder git runs in reaches the key another way.
    for (std::string bad : {"&ref=HEAD:.ssh&path=id_ed25519", "&path=../.ssh/id_ed25519", "&path=./a.txt"}) {
      auto w = view(files::handleGitBlob, "/api/git/blob?dir=" + q(proj) + bad);
      // Refused with 400 for the owner too: it is the form of the request that is rejected, so
      // even the harmless "./a.txt" fails.
      EXPECT_EQ(w.code(), 400) << bad << ": " << w.body();
    }
  }
}

// A change of many megabytes: git is stopped once the reply is full, and
// the reply holds the cut diff, never the whole.
TEST_F(GitViews, AHugeDiffIsCutWhereTheReplyEnds) {
  std::string big;
  // About 5.9 million bytes, nearly thirty times what a reply keeps of a diff.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + " of a large change\n";
  writeFile(work + "/a.txt", big);
  auto b = get(files::handleDiff, "/api/diff?dir=" + q(work));
  // Stopping git early must not be reported as git failing.
  ASSERT_EQ(b["ok"], true) << b.dump().substr(0, 200);
  EXPECT_EQ(b["truncated"], true);
  const std::string diff = b["diff"];
  EXPECT_EQ(diff.size(), 200000 + std::string("\n\u2026 (truncated)").size());
  EXPECT_TRUE(diff.ends_with("\n\u2026 (truncated)"));
  // The stat still names the file although the diff beside it was cut.
  EXPECT_NE(b["stat"].get<std::string>().find("a.txt"), std::string::npos);
}

// Four diffs run at once; the others wait for a slot in order, without a
// worker: a server of five workers still answers while four diffs run and
// two wait, and every diff is served once the slots come free.
TEST_F(GitViews, FourDiffsRunAtOnceAndTheOthersWaitWithoutAWorker) {
  writeFile(work + "/a.txt", "two\n");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // The handler calls this while it holds a slot. It counts the entry and then blocks, with `mu`
  // released during the wait so that others can enter. `inside` is never lowered, so it counts all
  // entries so far; the 30 second limit lets a failed test end.
  auto inSlot = [&] {
    std::unique_lock lk(mu);
    ++inside;
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
  };
  net::ServerOptions o;
  // Four diffs blocked in their slots leave one worker of five. If the two waiting diffs held
  // workers as well, none would be left for /health.
  o.workers = &net::WorkerPool::create(5);
  auto srv = net::Server::start(
      "127.0.0.1:0",
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/health") return (void)w.write("ok");
        files::handleDiffWith(w, r, inSlot);
      },
      o);
  ASSERT_TRUE(srv) << srv.error();
  const std::string url = "http://" + (*srv)->addr();
  std::vector<std::thread> clients;
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&, i] {
      // Longer than the 30 seconds a slot can block, so a client does not give up before its diff
      // is let go. Each thread writes only its own element of `got`, which is read after the join.
      auto res = net::httpGet(url + "/api/diff?dir=" + q(work), std::chrono::seconds(40));
      got[i] = res ? std::to_string(res->status) + " " + res->body : res.error();
    });
  auto running = [&] {
    std::lock_guard lk(mu);
    return inside;
  };
  EXPECT_TRUE(eventually([&] { return running() == 4 && files::diffsWaitingForTest() == 2; }));
  // The two that wait must not have slipped in meanwhile.
  EXPECT_EQ(running(), 4);
  auto health = net::httpGet(url + "/health", std::chrono::seconds(10));
  EXPECT_TRUE(health && health->body == "ok") << (health ? health->body : health.error());
  {
    // Set under the mutex, so that a thread between testing `release` and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the ASSERT below, since returning from the test with a joinable thread would
  // terminate the program.
  for (auto& t : clients) t.join();
  EXPECT_EQ(running(), 6);
  for (auto& g : got) {
    ASSERT_TRUE(g.starts_with("200 ")) << g;
    EXPECT_NE(g.find("+two"), std::string::npos) << g;
  }
  (*srv)->stop();
}

}  // namespace
