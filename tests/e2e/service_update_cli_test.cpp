// The real binary's `service` and `update` words as an operator meets them.
#include <gtest/gtest.h>

#include <fstream>

#include "ops/update_key.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"

namespace {

using namespace roles_e2e;

// Runs the binary with a chosen argument list and compares its exit code and captured output with
// exact values. Each call to run builds a small environment whose HOME and state folder lie in the
// test's temporary folder, and captures output in a newly numbered file. Unknown or incomplete
// commands must exit with 2, while a well-formed update command that finds no pinned key must exit
// with 1.
class ServiceUpdateCLI : public ::testing::Test {
 protected:
  std::pair<int, std::string> run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + dir_.path(), "XDG_STATE_HOME=" + dir_.path() + "/state",
                                    "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::string out = dir_.path() + "/cmd-" + std::to_string(++runs_) + ".out";
    Child c(args, env, out);
    auto st = c.wait(std::chrono::seconds(30));
    // -999 stands for a child that gave no status within 30 seconds, so a hang fails the
    // comparison.
    return {st.value_or(-999), util::readFile(out).value_or("")};
  }
  TempDir dir_;
  int runs_ = 0;
};

TEST_F(ServiceUpdateCLI, UsageAndTheMissingPinnedKey) {
  EXPECT_EQ(run({"service"}),
            std::make_pair(2, std::string("usage: agent service install|uninstall|start|stop|status|logs|run\n")));
  EXPECT_EQ(run({"service", "restart"}).first, 2);
  EXPECT_EQ(run({"update"}).first, 2);

  if (!ops::pinnedUpdateKey().empty()) GTEST_SKIP() << "this build pins an update key";
  std::string body = "artifact bytes";
  std::ofstream(dir_.path() + "/agent.bin") << body;
  std::ofstream(dir_.path() + "/m.json")
      << R"({"schema":1,"product":"tarvik-agent","channel":"stable","version":"2.0.0","artifact":"agent.bin",)"
      << R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":14,)"
      << R"("created_at":"2026-12-01T00:00:00Z","signature":""})";
  // The whole output is compared, so the missing key must be the only complaint, with or without
  // --json.
  EXPECT_EQ(run({"update", "verify", "--manifest", dir_.path() + "/m.json"}),
            std::make_pair(1, std::string("update: this build has no pinned update signing key\n")));
  EXPECT_EQ(run({"update", "stage", "--manifest", dir_.path() + "/m.json", "--json"}),
            std::make_pair(1, std::string("update: this build has no pinned update signing key\n")));
}

}  // namespace
