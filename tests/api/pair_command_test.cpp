// `agent pair` and `agent pair-arm`: the running agent is asked first, the
// PC enrols itself otherwise, the tenant rule guards the mesh state, and the
// window is printed with its QR code.
#include <filesystem>

#include "../identity/access_fixture.hpp"
#include "api/identity/pair_command.hpp"
#include "mesh/agent_key.hpp"
#include "mesh/fake_broker_process.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh/org_files.hpp"
#include "mesh/pair_window.hpp"
#include "net/reply.hpp"
#include "net/server.hpp"
#include "platform/net_interfaces.hpp"
#include "re2/re2.h"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace {

// Runs the pairing commands in process and checks their exit codes, printed text, saved files and
// the requests a fake broker recorded. The table covers the pure tenant decision: 0 when either
// tenant is empty or both match after trimming, 2 for a mismatch, and 1 for a mismatch with fleet
// or fresh set. Case counts, so qz-a against QZ-A is a mismatch. The fixture then points the key,
// window, node and pairing paths into a temporary directory, and a test changes single variables
// before it calls pair. That returns 0 on success, 1 when the server fails and 3 when the tenant
// is refused.
TEST(PairTenantAction, Table) {
  struct Case {
    const char *persisted, *assigned;
    bool fleet, fresh;
    int want;
  };
  const Case cases[] = {
      {"", "qz-b", false, false, 0},     {"qz-a", "", false, false, 0},     {" qz-a ", "qz-a", false, false, 0},
      {"qz-a", "QZ-A", false, false, 2}, {"qz-a", "qz-b", false, false, 2}, {"qz-a", "qz-b", true, false, 1},
      {"qz-a", "qz-b", false, true, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::pairTenantAction(c.persisted, c.assigned, c.fleet, c.fresh), c.want)
        << c.persisted << "/" << c.assigned << " " << c.fleet << c.fresh;
}

class PairCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first because broker.url() goes into the environment below.
    ASSERT_TRUE(broker.ok());
    set("XDG_STATE_HOME", t.file("xdg"));
    set("QUORVEL_BETA_AGENT_KEY", t.file("agent_ed25519"));
    set("QUORVEL_BETA_PAIR_WINDOW", t.file("pair_window.json"));
    set("QUORVEL_BETA_MESH_DIR", t.file("node"));
    set("QUORVEL_BETA_PAIRING_DIR", t.file("pairing"));
    set("QUORVEL_BETA_BROKER", broker.url());
    set("QUORVEL_BETA_TOKEN", std::nullopt);
    set("QUORVEL_BETA_TOKEN_FILE", t.file("no-token"));
    set("QUORVEL_BETA_ACCOUNT", std::nullopt);
    set("QUORVEL_BETA_INVITE", std::nullopt);
    set("QUORVEL_BETA_FLEET_JOIN", std::nullopt);
    set("QUORVEL_BETA_PAIR_FAKE_IP", std::nullopt);
    set("QUORVEL_BETA_LOCAL_PAIR_URL", std::nullopt);
    set("QUORVEL_BETA_EXPECTED_MESH_TENANT", std::nullopt);
    set("QUORVEL_CONTROL", std::nullopt);
    set("TARVIK_MESH_NODE", "loopback");
    // The pairing directory is made here but the node directory is not, so a test can tell from
    // its absence that no node state was written.
    ASSERT_TRUE(util::ensureDir(t.file("pairing")));
  }
  // Overrides are kept in env_ for the life of the fixture, and a test may call this again for a
  // name that SetUp has already set.
  void set(const std::string& k, std::optional<std::string> v) {
    env_.emplace_back(std::make_unique<env::ScopedOverride>(k, std::move(v)));
  }
  // The text is cleared before the run, so assertions on out see the latest command alone. The
  // result is the command's exit code.
  int pair(std::vector<std::string> args) {
    out.clear();
    return api::runPair(args, &out);
  }

  identity_test::TempDir t;
  meshtest::FakeBrokerProcess broker;
  std::string out;
  // Declared last and so destroyed first: the environment is restored before the broker and the
  // temporary directory go away.
  std::vector<std::unique_ptr<env::ScopedOverride>> env_;
};

TEST_F(PairCommandTest, ARunningAgentAnswersAndTheServerIsNeverCalled) {
  std::string seenAuth, seenTarget;
  auto agent = net::Server::start("127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) {
    seenAuth = r.headers.get("Authorization");
    seenTarget = r.method + " " + r.path + "?" + r.rawQuery;
    net::writeJSON(w, json{{"code", "ABC234"},
                           {"qr_payload", "https://c.example/q?code=ABC234"},
                           {"agent_ip", "100.64.0.7"},
                           {"agent_pub", "PUB"}});
  });
  ASSERT_TRUE(agent);
  set("QUORVEL_BETA_TOKEN", "owner-tok");
  set("QUORVEL_BETA_LOCAL_PAIR_URL", "http://" + (*agent)->addr() + "/api/pair/start?fresh=1");
  EXPECT_EQ(pair({}), 0) << out;
  (*agent)->stop();
  // The server's handler fills both strings by reference, so they are read after stop().
  EXPECT_EQ(seenAuth, "Bearer owner-tok");
  EXPECT_EQ(seenTarget, "POST /api/pair/start?fresh=1");
  // The block has to close the output, while the start is left open for other text such as the QR
  // code.
  EXPECT_TRUE(out.ends_with(api::pairWindowBlock("ABC234", "https://c.example/q?code=ABC234", "100.64.0.7", "PUB")))
      << out;
  // These are the first two bytes that the UTF-8 block elements from U+2580 on have in common, so
  // the check holds whichever block characters the QR code uses.
  EXPECT_NE(out.find("\xE2\x96"), std::string::npos) << "a QR block is printed";
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(PairCommandTest, FakeIPEnrolsWithoutTheMeshAndAcceptsAnyCodeLength) {
  set("QUORVEL_BETA_PAIR_FAKE_IP", "100.64.9.9");
  // The command accepts a five-character code, while the start route in pair_routes_test.cpp
  // answers 502 for one.
  ASSERT_TRUE(broker.scenario({{"routes", {{"/pair/start", {{"code_length", 5}}}}}}));
  ASSERT_EQ(pair({}), 0) << out;
  std::string code;
  ASSERT_TRUE(RE2::PartialMatch(out, "PAIR-CODE: (\\S{5})\n", &code)) << out;
  EXPECT_TRUE(
      out.ends_with(api::pairWindowBlock(code, broker.url() + "/q?code=" + code, "100.64.9.9", mesh::agentPubB64())));
  EXPECT_EQ(mesh::readPairWindow()->Code, code);
  // With a fake address set, neither a node directory nor pairing metadata is written, yet the
  // window is saved and the address still goes to the broker.
  EXPECT_FALSE(std::filesystem::exists(t.file("node")));
  EXPECT_FALSE(std::filesystem::exists(t.file("pairing/agent_pairing.json")));
  auto ready = broker.requestsTo("/pair/agent-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(json::parse(ready[0]["body"].get<std::string>())["AgentTailnetIP"], "100.64.9.9");
}

TEST_F(PairCommandTest, EnrolsTheNodeAndSavesTheAssignedTenant) {
  ASSERT_EQ(pair({"--broker", broker.url()}), 0) << out;
  // The expected tenant is computed from this PC's public key, so the test need not read it out of
  // the broker's reply.
  std::string tenant = mesh::tenantForPubkey(mesh::agentPubB64());
  EXPECT_EQ(mesh::persistedMeshTenant(t.file("node")).value_or(""), tenant);
  auto meta = mesh::loadPairingMetadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["tenant"], tenant);
  EXPECT_EQ((*meta)["control_url"], broker.url());
  // SetUp selects the loopback node, which logs in to the control server once. The host node in a
  // later test makes no login at all.
  EXPECT_EQ(broker.requestsTo("/control/login").size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch(out, "AGENT-IP: 100\\.64\\.\\d+\\.\\d+\n")) << out;
}

TEST_F(PairCommandTest, ATenantMismatchRefusesAndFreshMovesTheStateAside) {
  // Stands for an earlier enrolment in another tenant. The broker will assign the one that belongs
  // to this PC's key, so the two must differ.
  ASSERT_TRUE(mesh::writeMeshState(t.file("node"), "qz-someoneelse00", "100.64.3.3"));
  EXPECT_EQ(pair({"--broker", broker.url()}), 3) << out;
  EXPECT_NE(out.find("PAIR-REFUSED: this PC's mesh node is in tenant qz-someoneelse00 but the broker assigned " +
                     mesh::tenantForPubkey(mesh::agentPubB64()) + "."),
            std::string::npos)
      << out;
  // The refusal comes before the login and leaves no window, so a refused run has not enrolled the
  // node.
  EXPECT_TRUE(broker.requestsTo("/control/login").empty());
  EXPECT_FALSE(mesh::readPairWindow());

  // No broker argument this time: the address comes from the variable set in SetUp.
  EXPECT_EQ(pair({"--fresh"}), 0) << out;
  std::string moved;
  ASSERT_TRUE(RE2::PartialMatch(out, "pair: old mesh state \\(tenant qz-someoneelse00\\) moved to (\\S+)\n", &moved))
      << out;
  // The path is quoted because its dots and other special characters would otherwise be read as a
  // pattern. The suffix is .bak- with eight digits, an underscore and six digits.
  EXPECT_TRUE(RE2::FullMatch(moved, RE2::QuoteMeta(t.file("node")) + "\\.bak-\\d{8}_\\d{6}"));
  // The old state is kept whole under the new name and still reports its tenant, while the
  // original path now holds the assigned one.
  EXPECT_EQ(mesh::persistedMeshTenant(moved).value_or(""), "qz-someoneelse00");
  EXPECT_EQ(mesh::persistedMeshTenant(t.file("node")).value_or(""), mesh::tenantForPubkey(mesh::agentPubB64()));
}

// The product's node: the host joined the overlay itself and logs in
// nowhere, so pairing records the assigned tenant in the node's state, where
// the tenant guard of mesh-serve and a re-pair look for it.
TEST_F(PairCommandTest, TheHostNodeKeepsTheAssignedTenantForTheGuardAndAFreshPair) {
  set("TARVIK_MESH_NODE", std::nullopt);
  set("QUORVEL_BETA_MESH_IFACE", std::nullopt);
  platform::FixedNetInterfaces overlay{{{"wg0", true, false, false, "100.64.5.6"}}};
  // Declared after overlay, so the override ends before the list it refers to is destroyed.
  platform::ScopedNetInterfaces use(overlay);
  const std::string tenant = mesh::tenantForPubkey(mesh::agentPubB64());
  ASSERT_EQ(pair({"--broker", broker.url()}), 0) << out;
  EXPECT_NE(out.find("AGENT-IP: 100.64.5.6\n"), std::string::npos) << out;
  EXPECT_TRUE(broker.requestsTo("/control/login").empty());  // the host node logs in nowhere
  EXPECT_EQ(mesh::persistedMeshTenant(t.file("node")).value_or(""), tenant);
  // With no expected tenant set, the guard accepts the saved state. The block below sets a
  // different one and must be refused.
  EXPECT_TRUE(mesh::checkMeshTenant(t.file("node")));
  {
    // The override is confined to this block, so the pair runs that follow do not see it.
    env::ScopedOverride other("QUORVEL_BETA_EXPECTED_MESH_TENANT", "qz-other0000000000");
    auto guard = mesh::checkMeshTenant(t.file("node"));
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().find("tenant guard mismatch: state=\"" + tenant + "\""), std::string::npos)
        << guard.error();
  }
  // State of another tenant: a plain pair refuses, --fresh moves it aside.
  ASSERT_TRUE(mesh::writeMeshState(t.file("node"), "qz-someoneelse00", "100.64.5.6"));
  EXPECT_EQ(pair({"--broker", broker.url()}), 3) << out;
  EXPECT_EQ(pair({"--fresh"}), 0) << out;
  EXPECT_NE(out.find("pair: old mesh state (tenant qz-someoneelse00) moved to "), std::string::npos) << out;
  EXPECT_EQ(mesh::persistedMeshTenant(t.file("node")).value_or(""), tenant);
}

TEST_F(PairCommandTest, AnAcceptedInviteSavesTheMembershipFilesPrivately) {
  set("QUORVEL_BETA_PAIR_FAKE_IP", "100.64.9.9");
  // An org and an invite to it on the fake server.
  auto init =
      net::httpPost(broker.url() + "/org/init", "application/json", R"({"label":"owner"})", std::chrono::seconds(5));
  ASSERT_TRUE(init && init->status == 200);
  auto org = json::parse(init->body);
  // Creating an invite takes the account and the member token that org/init returned, sent as
  // headers. The code in the reply is what the command reads from its environment.
  net::ClientRequest inv;
  inv.method = "POST";
  inv.url = broker.url() + "/org/invite";
  inv.body = R"({"role":"member"})";
  inv.headers.set("X-QZ-Account", org["account"].get<std::string>());
  inv.headers.set("X-QZ-Member-Token", org["member_token"].get<std::string>());
  auto invited = net::httpDo(inv);
  ASSERT_TRUE(invited && invited->status == 200);
  set("QUORVEL_BETA_INVITE", json::parse(invited->body)["invite_code"].get<std::string>());
  ASSERT_TRUE(util::ensureDir(util::baseStateDir()));
  ASSERT_EQ(pair({}), 0) << out;
  EXPECT_NE(out.find("Joined org as member\n"), std::string::npos) << out;
  EXPECT_EQ(util::readFile(mesh::accountFilePath()).value_or(""), org["account"].get<std::string>());
  // The account is known from org/init and compared exactly. The member token is issued while the
  // command runs, so the test can check no more than that one was saved.
  EXPECT_FALSE(util::readFile(mesh::memberTokenPath()).value_or("").empty());
  EXPECT_EQ(identity_test::fileMode(mesh::memberTokenPath()), 0600u);
  EXPECT_EQ(identity_test::fileMode(mesh::accountFilePath()), 0600u);
}

TEST_F(PairCommandTest, ServerFailuresExitOne) {
  set("QUORVEL_BETA_PAIR_FAKE_IP", "100.64.9.9");
  // A 200 reply that holds a code and nothing else counts as malformed, which keeps a half-filled
  // answer from opening a window.
  ASSERT_TRUE(broker.scenario({{"routes", {{"/pair/start", {{"status", 200}, {"body", {{"code", "ABCDEF"}}}}}}}}));
  EXPECT_EQ(pair({}), 1);
  EXPECT_EQ(out, "pair/start: malformed response\n");
  ASSERT_TRUE(broker.scenario({{"routes", {{"/pair/start", {{"status", 500}}}}}}));
  EXPECT_EQ(pair({}), 1);
  EXPECT_TRUE(out.starts_with("pair/start failed: ")) << out;
  // The empty object clears the 500 set above. Without it the run would stop at pair/start again
  // and not reach the agent-ready failure.
  ASSERT_TRUE(
      broker.scenario({{"routes", {{"/pair/start", json::object()}, {"/pair/agent-ready", {{"status", 502}}}}}}));
  EXPECT_EQ(pair({}), 1);
  EXPECT_TRUE(out.starts_with("pair/agent-ready failed: ")) << out;
  // The last run had already received a code, so this also shows that a failed agent-ready leaves
  // no window behind.
  EXPECT_FALSE(mesh::readPairWindow());
}

TEST_F(PairCommandTest, PairArmTimeToLive) {
  std::string o;
  // A missing code is a usage error with its own exit code, 2.
  EXPECT_EQ(api::runPairArm({}, &o), 2);
  EXPECT_EQ(o, "usage: agent pair-arm <code> [ttlSeconds]\n");
  struct Case {
    std::vector<std::string> args;
    int ttl;
  };
  // A lifetime that is missing, zero, not a number or negative falls back to 600 seconds. A
  // positive one is used as given, here 30.
  const Case cases[] = {
      {{"c0de"}, 600}, {{"c0de", "0"}, 600}, {{"c0de", "ten"}, 600}, {{"c0de", "-5"}, 600}, {{"c0de", "30"}, 30}};
  for (const auto& c : cases) {
    o.clear();
    ASSERT_EQ(api::runPairArm(c.args, &o), 0);
    EXPECT_EQ(o, "pairing window armed: code=c0de ttl=" + std::to_string(c.ttl) +
                     "s\nagent_ed25519_pub=" + mesh::agentPubB64() + "\n");
    auto w = mesh::readPairWindow();
    ASSERT_TRUE(w);
    // Expires is an absolute time in Unix seconds, so a lifetime of 30 must land at about now plus
    // 30. Two seconds are allowed for the run itself.
    EXPECT_NEAR((double)w->Expires, (double)util::unixSeconds(util::now()) + c.ttl, 2);
  }
}

}  // namespace
