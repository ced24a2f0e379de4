#pragma once
// Real git repositories for the git tests: a bare "origin" and a clone of
// it inside the diff roots, with a fixed identity and no user config.
#include "files_fixture.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace files_test {

class GitFixture : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    set("QUORVEL_BETA_DIFF_ROOTS", root);
    for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "Tester"},
                        {"GIT_AUTHOR_EMAIL", "t@example.com"},
                        {"GIT_COMMITTER_NAME", "Tester"},
                        {"GIT_COMMITTER_EMAIL", "t@example.com"},
                        {"GIT_CONFIG_NOSYSTEM", "1"}})
      set(k, std::string(v));
    origin = root + "/origin.git";
    work = root + "/work";
    git(root, {"init", "-q", "--bare", "-b", "main", origin});
    git(root, {"clone", "-q", origin, work});
    git(work, {"checkout", "-q", "-b", "main"});
    writeFile(work + "/a.txt", "one\n");
    git(work, {"add", "a.txt"});
    git(work, {"commit", "-q", "-m", "first"});
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"branch", "-q", "--set-upstream-to=origin/main"});
  }
  // Runs git and returns its standard output; a failure fails the test.
  std::string git(const std::string& dir, std::vector<std::string> args, bool mustWork = true) {
    util::ProcessOptions o;
    o.argv = {"git", "-C", dir};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(30);
    auto r = util::runProcess(o);
    if (mustWork) { EXPECT_TRUE(r.ok()) << util::join(args, " ") << ": " << r.err; }
    return r.out;
  }
  std::string origin, work;
};

}  // namespace files_test
