// An approval raised through `agent hook-emit` against a real durable host
// reaches a loopback ntfy server as one POST with the fixed title, tags and
// text.
#include <gtest/gtest.h>

#include <csignal>

#include "capture_server.hpp"
#include "e2e/roles_process.hpp"
#include "net/http_client.hpp"
#include "util/files.hpp"

using namespace roles_e2e;
using namespace std::chrono_literals;

TEST(PushE2E, HookEmitApprovalReachesNtfy) {
  CaptureServer ntfy;
  ASSERT_TRUE(ntfy.ok());
  TempDir dir;
  // The channel guard lets the durable host address end only in the
  // channel's port; a loopback address of our own keeps tests apart.
  const std::string host = randomLoopbackHost() + ":8099";
  std::vector<std::string> env = {"HOME=" + dir.path(),
                                  "XDG_STATE_HOME=" + dir.path() + "/state",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SHELL=/bin/bash",
                                  "LANG=C.UTF-8",
                                  "QUORVEL_BETA_TOKEN=owner-secret",
                                  "QUORVEL_BETA_LAN_OFF=1",
                                  "QUORVEL_BETA_SESSIOND=" + host,
                                  "QUORVEL_BETA_HOOK_URL=http://" + host,
                                  "QZ_NTFY_URL=" + ntfy.url() + "//",
                                  "QZ_NTFY_TOPIC=agent-alerts"};
  Child sessiond({"sessiond", "--addr", host}, env, dir.path() + "/host.out");
  ASSERT_TRUE(waitFor([&] {
    auto r = net::httpGet("http://" + host + "/health", 2s);
    return r && r->status == 200;
  })) << util::readFile(dir.path() + "/host.out").value_or("");

  Child emit({"hook-emit", "--type", "approval", "--tool", "Bash", "--risk", "high", "--arg", "rm -rf build"}, env,
             dir.path() + "/emit.out");
  auto rc = emit.wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << util::readFile(dir.path() + "/emit.out").value_or("");
  EXPECT_EQ(util::readFile(dir.path() + "/emit.out").value_or(""), "ok\n");

  auto reqs = ntfy.waitFor(1);
  std::this_thread::sleep_for(500ms);
  reqs = ntfy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/agent-alerts");
  EXPECT_EQ(reqs[0].headers.get("Title"), "Zembrak");
  EXPECT_EQ(reqs[0].headers.get("Tags"), "bell");
  EXPECT_EQ(reqs[0].body, "Agent needs you \xE2\x80\x94 open Zembrak");

  sessiond.kill(SIGTERM);
  EXPECT_TRUE(sessiond.wait(20s));
}
