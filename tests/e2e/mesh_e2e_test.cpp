// The mesh node end to end with the loopback test node and the fake
// coordination server: mesh-serve comes up and serves, mesh-test drives a
// real shell through it, a second node defers to the guard, and a tenant
// mismatch refuses to start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mesh/coordination.hpp"
#include "mesh/fake_broker_process.hpp"
#include "re2/re2.h"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"

namespace {

using namespace roles_e2e;
using namespace std::chrono_literals;

class MeshE2E : public FrontEndTest {};

TEST_F(MeshE2E, MeshServeAndMeshTestThroughTheLoopbackOverlay) {
  meshtest::FakeBrokerProcess broker;
  ASSERT_TRUE(broker.ok());
  auto coord = *mesh::CoordinationClient::create(broker.url());
  auto agentPair = coord.pairStart({"YWdlbnQ=", "pc", "", "", ""});
  auto clientPair = coord.pairStart({"Y2xpZW50", "client", "", "", ""});
  ASSERT_TRUE(agentPair && clientPair);

  std::string guard = randomLoopbackHost() + ":7766";
  auto meshEnv = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"TARVIK_MESH_NODE=loopback", "QUORVEL_CONTROL=" + broker.url(),
                                  "QUORVEL_BETA_MESH_GUARD=" + guard, "QUORVEL_BETA_SESSIOND=off"};
    e.insert(e.end(), extra.begin(), extra.end());
    return env(e);
  };
  // The broker gives its first node 100.64.<its pid % 200>.2, which the
  // loopback node serves on 127.100.<pid % 200>.2: hold that port so the
  // node's first binds fail.
  std::string overlay = "127.100." + std::to_string(broker.pid() % 200) + ".2";
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7777);
  ::inet_pton(AF_INET, overlay.c_str(), &sa.sin_addr);
  ASSERT_EQ(::bind(blocker, (sockaddr*)&sa, sizeof sa), 0) << overlay;
  ASSERT_EQ(::listen(blocker, 4), 0);

  std::string out = dir_.path() + "/mesh.out";
  Child node({"mesh-serve", agentPair->agent_preauth_key}, meshEnv(), out);
  std::string ip;
  ASSERT_TRUE(waitFor([&] {
    return util::readFile(out).value_or("").find("LISTEN-FAIL (retrying): ") != std::string::npos;
  })) << util::readFile(out).value_or("");
  // Clients wait for the port line: it must not come while nothing listens.
  EXPECT_EQ(util::readFile(out).value_or("").find("PTYD-OVER-MESH:7777\n"), std::string::npos)
      << util::readFile(out).value_or("");
  ::close(blocker);
  ASSERT_TRUE(waitFor([&] {
    std::string text = util::readFile(out).value_or("");
    return RE2::PartialMatch(text, "AGENT-IP: (100\\.64\\.\\d+\\.\\d+)\n", &ip) &&
           text.find("PTYD-OVER-MESH:7777\n") != std::string::npos;
  })) << util::readFile(out).value_or("");
  EXPECT_EQ(ip, "100.64." + std::to_string(broker.pid() % 200) + ".2");
  std::string text = util::readFile(out).value_or("");
  EXPECT_NE(text.find("TARVIK-SSH-KEY: "), std::string::npos) << text;
  EXPECT_EQ(util::readFile(dir_.path() + "/state/tarvik/mesh_ip.txt").value_or(""), ip);

  util::ProcessOptions o;
  o.argv = {AGENT_BIN, "mesh-test", clientPair->agent_preauth_key, ip};
  o.env = meshEnv();
  o.timeout = 60s;
  auto t = util::runProcess(o);
  EXPECT_EQ(t.exitCode, 0) << t.out << t.err << util::readFile(out).value_or("");
  EXPECT_NE(t.out.find("FULLSTACK-PASS (mesh client -> overlay -> Linux agent ptyd -> real shell)"), std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("CLIENT-IP: 100.64."), std::string::npos) << t.out;
  // The test client's address never replaces this host's for discovery.
  EXPECT_EQ(util::readFile(dir_.path() + "/state/tarvik/mesh_ip.txt").value_or(""), ip);

  // `ip` on a paired PC brings the node up from its saved state and prints
  // the overlay address; unpaired, it refuses without touching the mesh.
  o.argv = {AGENT_BIN, "ip"};
  auto unpaired = util::runProcess(o);
  EXPECT_EQ(unpaired.exitCode, 1);
  EXPECT_EQ(unpaired.err, "not paired yet - run: agent pair\n");
  ASSERT_TRUE(
      util::writeFileAtomic(dir_.path() + "/state/tarvik/agent_pairing.json",
                            R"({"control_url":")" + broker.url() + R"(","tenant":")" + agentPair->tenant + R"("})"));
  auto ipRun = util::runProcess(o);
  EXPECT_EQ(ipRun.exitCode, 0) << ipRun.out << ipRun.err;
  EXPECT_TRUE(RE2::PartialMatch(ipRun.out, "(?m)^100\\.64\\.\\d+\\.\\d+$")) << ipRun.out;
  std::remove((dir_.path() + "/state/tarvik/agent_pairing.json").c_str());
  o.argv = {AGENT_BIN, "mesh-test", clientPair->agent_preauth_key, ip};

  // A wrong token: the session cannot be made and the attach is refused.
  o.env = meshEnv({"QUORVEL_BETA_TOKEN=wrong"});
  auto bad = util::runProcess(o);
  EXPECT_EQ(bad.exitCode, 1) << bad.out;
  EXPECT_NE(bad.out.find("WS-DIAL-FAIL: "), std::string::npos) << bad.out;

  // A second node while the first holds the guard.
  o.argv = {AGENT_BIN, "mesh-serve", agentPair->agent_preauth_key};
  o.env = meshEnv();
  auto second = util::runProcess(o);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "MESH-SERVE already running (guard held) — exiting\n");

  // The saved tenant differs from the expected one in letter case only.
  std::string upper = agentPair->tenant;
  for (auto& ch : upper) ch = (char)std::toupper((unsigned char)ch);
  o.env = meshEnv(
      {"QUORVEL_BETA_MESH_GUARD=" + randomLoopbackHost() + ":7766", "QUORVEL_BETA_EXPECTED_MESH_TENANT=" + upper});
  auto refused = util::runProcess(o);
  EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("MESH-TENANT-GUARD: tenant guard mismatch: state=\"" + agentPair->tenant + "\""),
            std::string::npos)
      << refused.err;
}

}  // namespace
