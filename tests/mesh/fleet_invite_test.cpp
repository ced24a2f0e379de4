// `agent fleet-invite`: the key it needs, the tenant it refuses to speak
// for, the signed request the server verifies, and a withheld token.
#include <gtest/gtest.h>

#include <filesystem>

#include "mesh/agent_key.hpp"
#include "mesh/fake_broker_process.hpp"
#include "mesh/fleet_invite.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

class FleetInviteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.ok());
    dir = std::filesystem::temp_directory_path() / ("fleet-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    keyPath = (dir / "agent_ed25519").string();
    set("XDG_STATE_HOME", dir.string());
    set("QUORVEL_BETA_AGENT_KEY", keyPath);
    set("QUORVEL_BETA_BROKER", broker.url());
    set("QUORVEL_BETA_EXPECTED_MESH_TENANT", std::nullopt);
    set("QUORVEL_BETA_PAIRING_DIR", dir.string());
  }
  void TearDown() override {
    env_.clear();
    std::filesystem::remove_all(dir);
  }
  void set(const std::string& k, std::optional<std::string> v) {
    env_.emplace_back(std::make_unique<env::ScopedOverride>(k, std::move(v)));
  }
  int invite(std::vector<std::string> args = {}) {
    out.clear();
    return mesh::runFleetInvite(args, &out);
  }
  std::string makeKey() {
    auto k = mesh::loadOrCreateAgentKey(keyPath, util::now());
    EXPECT_TRUE(k);
    return k ? *k : "";
  }

  meshtest::FakeBrokerProcess broker;
  std::filesystem::path dir;
  std::string keyPath, out;
  std::vector<std::unique_ptr<env::ScopedOverride>> env_;
};

TEST_F(FleetInviteTest, NoKeyOrAWrongSizeIsReportedAndNoKeyIsMade) {
  EXPECT_EQ(invite(), 1);
  EXPECT_TRUE(out.starts_with("fleet-invite: no agent key at " + keyPath + " (run on the PAIRED PC")) << out;
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  ASSERT_TRUE(util::writeFileAtomic(keyPath, std::string(63, 'k')));
  EXPECT_EQ(invite(), 1);
  EXPECT_EQ(out, "fleet-invite: agent key at " + keyPath + " has size 63, want 64\n");
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(FleetInviteTest, APinnedForeignTenantRefusesBeforeAnyCall) {
  std::string key = makeKey();
  std::string own = mesh::tenantForPubkey(mesh::publicKeyText(key));
  set("QUORVEL_BETA_EXPECTED_MESH_TENANT", " qz-0000000000000000 ");
  EXPECT_EQ(invite(), 1);
  EXPECT_EQ(out,
            "fleet-invite: this PC is pinned to tenant qz-0000000000000000, but a fleet invite from it would "
            "target " +
                own + "; run fleet-invite on the PC that OWNS qz-0000000000000000\n");
  EXPECT_TRUE(broker.requests().empty());
  set("QUORVEL_BETA_EXPECTED_MESH_TENANT", own);
  EXPECT_EQ(invite(), 0) << out;
}

TEST_F(FleetInviteTest, TheServerVerifiesTheSignatureAndTheTokenIsPrinted) {
  std::string key = makeKey();
  std::string own = mesh::tenantForPubkey(mesh::publicKeyText(key));
  ASSERT_EQ(invite({"--broker", "http://127.0.0.1:1", "--broker", broker.url()}), 0) << out;
  EXPECT_TRUE(out.starts_with("FLEET-JOIN: fj-")) << out;
  EXPECT_NE(out.find("\nTENANT: " + own + "\n(2. PC'de 15dk i\xC3\xA7inde: agent pair --fleet-join <token>)\n"),
            std::string::npos)
      << out;
  auto body = json::parse(broker.requestsTo("/fleet/invite").at(0)["body"].get<std::string>());
  EXPECT_EQ(body["AgentPubkey"], mesh::publicKeyText(key));
  EXPECT_TRUE(body["Ts"].is_number_integer());
}

TEST_F(FleetInviteTest, AWrongTenantInTheReplyWithholdsTheToken) {
  std::string key = makeKey();
  std::string own = mesh::tenantForPubkey(mesh::publicKeyText(key));
  ASSERT_TRUE(broker.scenario(
      {{"routes",
        {{"/fleet/invite", {{"status", 200}, {"body", {{"fleet_join", "fj-x"}, {"tenant", "qz-\"evil"}}}}}}}}));
  EXPECT_EQ(invite(), 1);
  EXPECT_EQ(out, "fleet-invite: broker answered tenant \"qz-\\\"evil\", expected \"" + own +
                     "\" \xE2\x80\x94 token withheld\n");
  EXPECT_EQ(out.find("FLEET-JOIN:"), std::string::npos);
  ASSERT_TRUE(
      broker.scenario({{"routes", {{"/fleet/invite", {{"status", 401}, {"body", {{"error", "bad signature"}}}}}}}}));
  EXPECT_EQ(invite(), 1);
  EXPECT_EQ(out, "fleet/invite failed: HTTP 401 bad signature\n");
}

}  // namespace
