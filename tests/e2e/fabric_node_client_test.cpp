// An outside app written with Node's own crypto drives the fabric of the
// real binary: signed manifest, grant, a submit and its replay, claim,
// completion, counters. The store file it starts from is damaged, and is
// found moved aside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "roles_process.hpp"
#include "util/files.hpp"

extern char** environ;

namespace {

using namespace roles_e2e;

// Runs a program found on PATH with a deadline; its exit code, or -1.
int runWithDeadline(std::vector<std::string> argv, const std::string& outPath, std::chrono::seconds limit) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  bool ended = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Until node can fetch the agent's health (deadlines that bound only a node
// or an agent that never answers: starting node takes seconds under load).
bool nodeReachesAgent(const std::string& addr, const std::string& outPath) {
  std::string health =
      std::string("fetch('http://") + addr + "/health').then(r=>process.exit(r.ok?0:1),()=>process.exit(1))";
  return waitFor(
      [&] {
        return runWithDeadline({"node", "-e", health}, outPath, std::chrono::seconds(60)) == 0;
      },
      std::chrono::seconds(120));
}

bool haveNode() {
  for (const char* d : {"/usr/local/bin/node", "/usr/bin/node"})
    if (util::fileExists(d)) return true;
  return false;
}

}  // namespace

TEST(FabricNodeClient, OutsideAppRoundTrip) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  std::string storeDir = dir.path() + "/fabric";
  std::filesystem::create_directories(storeDir);
  std::string storePath = storeDir + "/fabric_v1.json";
  { std::ofstream(storePath) << "{\"apps\": {\"half"; }

  std::vector<std::string> env = {"HOME=" + dir.path(),
                                  "XDG_STATE_HOME=" + dir.path() + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=owner-secret",
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=off",
                                  "TARVIK_FABRIC_STATE= " + storePath + " "};
  Child agent({"serve", "--addr", loopback(0)}, env, dir.path() + "/agent.out");
  std::string addr = bannerAddr(dir.path() + "/agent.out");
  ASSERT_NE(addr, "") << util::readFile(dir.path() + "/agent.out").value_or("");
  std::string out = dir.path() + "/node.out";
  ASSERT_TRUE(nodeReachesAgent(addr, out)) << util::readFile(dir.path() + "/agent.out").value_or("");

  int rc = runWithDeadline({"node", std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fabric/acceptance.js",
                            "http://" + addr, "owner-secret"},
                           out, std::chrono::seconds(150));
  EXPECT_EQ(rc, 0) << util::readFile(out).value_or("") << util::readFile(dir.path() + "/agent.out").value_or("");

  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(storeDir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("fabric_v1.json.corrupt-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*util::readFile(storeDir + "/" + aside[0]), "{\"apps\": {\"half");
  // Changes reach the store file in the background, soon after they stop.
  EXPECT_TRUE(waitFor(
      [&] { return util::readFile(storePath).value_or("").find("com.example.acceptance") != std::string::npos; },
      std::chrono::seconds(20)));
  EXPECT_NE(util::readFile(dir.path() + "/agent.out").value_or("").find("moved aside"), std::string::npos);
}

// The owner launches an app's task as a session of the fake harness; the
// harness's "done" hook completes it.
TEST(FabricNodeClient, LaunchedTaskCompletesOnDoneHook) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  std::string fake = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fakecli";
  std::vector<std::string> env = {"HOME=" + dir.path(),
                                  "XDG_STATE_HOME=" + dir.path() + "/state",
                                  "PATH=" + fake + ":/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=owner-secret",
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=off",
                                  "FAKECLI_LOG=" + dir.path()};
  Child agent({"serve", "--addr", loopback(0)}, env, dir.path() + "/agent.out");
  std::string addr = bannerAddr(dir.path() + "/agent.out");
  ASSERT_NE(addr, "") << util::readFile(dir.path() + "/agent.out").value_or("");
  std::string out = dir.path() + "/node.out";
  ASSERT_TRUE(nodeReachesAgent(addr, out)) << util::readFile(dir.path() + "/agent.out").value_or("");

  int rc = runWithDeadline(
      {"node", std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fabric/launch.js", "http://" + addr, "owner-secret"},
      out, std::chrono::seconds(150));
  EXPECT_EQ(rc, 0) << util::readFile(out).value_or("") << util::readFile(dir.path() + "/agent.out").value_or("");
  // The fake harness was started in the session.
  EXPECT_TRUE(waitFor([&] { return util::fileExists(dir.path() + "/claude.log"); }));
}
