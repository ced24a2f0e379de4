// The coordination client against the fake broker: the bodies and headers it
// sends, what counts as success, surfaced errors, and its deadline.
#include <gtest/gtest.h>

#include "mesh/agent_key.hpp"
#include "mesh/coordination.hpp"
#include "mesh/ed25519.hpp"
#include "mesh/fake_broker_process.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BrokerURL, AcceptedAndRefusedBaseURLs) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://coord.example.net", true},
      {"https://10.0.0.1:8443/base", true},
      {"http://127.0.0.1:9000", true},
      {"http://127.5.6.7:9000/", true},
      {"http://localhost:9000", true},
      {"http://[::1]:9000", true},
      {"http://coord.example.net", false},
      {"http://10.0.0.1:9000", false},
      {"http://127.0.0.1.example.net", false},
      {"http://user@example.net", false},
      {"ftp://127.0.0.1", false},
      {"coord.example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mesh::checkBrokerURL(c.url).has_value(), c.ok);
  }
  auto none = mesh::checkBrokerURL("");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("QUORVEL_BETA_BROKER"), std::string::npos);
  auto plain = mesh::CoordinationClient::create("http://coord.example.net");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("https"), std::string::npos);
}

TEST(BrokerURL, FlagThenEnvironmentThenTheBuildsEmptyDefault) {
  env::ScopedOverride unset("QUORVEL_BETA_BROKER", std::nullopt);
  EXPECT_EQ(mesh::brokerURL(), "");  // this build names no server
  env::ScopedOverride set("QUORVEL_BETA_BROKER", " https://a.example ");
  EXPECT_EQ(mesh::brokerURL(), " https://a.example ");  // taken as it stands
  EXPECT_EQ(mesh::brokerURL(std::string("https://b.example")), "https://b.example");
}

struct CoordinationTest : ::testing::Test {
  meshtest::FakeBrokerProcess broker;
  mesh::CoordinationClient client() { return *mesh::CoordinationClient::create(broker.url()); }
  void SetUp() override { ASSERT_TRUE(broker.ok()); }
};

TEST_F(CoordinationTest, PairStartSendsThePartsMemberNamesAndReadsTheReply) {
  std::string pub = mesh::publicKeyText(*mesh::ed25519Generate());
  auto r = client().pairStart({pub, "my-pc", "", "", ""});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code.size(), 6u);
  EXPECT_FALSE(r->pairing_id.empty());
  EXPECT_EQ(r->tenant, mesh::tenantForPubkey(pub));
  EXPECT_EQ(r->control_url, broker.url());
  EXPECT_FALSE(r->agent_preauth_key.empty());

  auto seen = broker.requestsTo("/pair/start");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // Optional members are left out when empty.
  EXPECT_EQ(util::jsonDecodeFirst(seen[0]["body"].get<std::string>()).value(),
            (json{{"AgentPubkey", pub}, {"Hostname", "my-pc"}}));

  ASSERT_TRUE(client().agentReady(r->pairing_id, "100.64.0.7"));
  auto ready = broker.requestsTo("/pair/agent-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(util::jsonDecodeFirst(ready[0]["body"].get<std::string>()).value(),
            (json{{"PairingID", r->pairing_id}, {"AgentTailnetIP", "100.64.0.7"}}));
  auto unknown = client().agentReady("pair-none", "100.64.0.7");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown pairing");
}

TEST_F(CoordinationTest, OrganisationCallsCarryTheMemberHeaders) {
  auto c = client();
  auto org = c.orgInit("home");
  ASSERT_TRUE(org) << org.error();
  mesh::OrgCredentials who{org->account, org->member_token};
  auto inv = c.orgInvite(who, "admin", "laptop", 30);
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ(inv->role, "admin");
  EXPECT_FALSE(inv->invite_code.empty());
  EXPECT_FALSE(inv->expires.empty());
  auto inviteBody = util::jsonDecodeFirst(broker.requestsTo("/org/invite")[0]["body"].get<std::string>()).value();
  EXPECT_EQ(inviteBody, (json{{"role", "admin"}, {"label", "laptop"}, {"ttl_minutes", 30}}));

  // A second PC joins with the invite through a pairing start.
  auto joined = c.pairStart({mesh::publicKeyText(*mesh::ed25519Generate()), "laptop", "", inv->invite_code, ""});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->account, org->account);
  EXPECT_EQ(joined->role, "admin");
  EXPECT_FALSE(joined->member_token.empty());

  auto members = c.orgMembers(who);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].role, "owner");
  EXPECT_EQ((*members)[0].label, "home");
  std::string second = (*members)[1].id;
  ASSERT_TRUE(c.orgMemberRole(who, second, "member"));
  EXPECT_EQ(c.orgMembers(who)->at(1).role, "member");
  ASSERT_TRUE(c.orgMemberRemove(who, second));
  EXPECT_EQ(c.orgMembers(who)->size(), 1u);

  auto listed = broker.requestsTo("/org/members");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["method"], "GET");
  EXPECT_EQ(listed[0]["headers"]["x-qz-account"], org->account);
  EXPECT_EQ(listed[0]["headers"]["x-qz-member-token"], org->member_token);
  EXPECT_EQ(broker.requestsTo("/org/init")[0]["headers"].count("x-qz-account"), 0u);

  auto refused = c.orgMembers({org->account, "wrong"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unauthorized");
}

TEST_F(CoordinationTest, FleetInviteIsSignedByTheAgentKey) {
  std::string key = *mesh::ed25519Generate();
  std::string pub = mesh::publicKeyText(key);
  int64_t ts = util::unixSeconds(std::chrono::system_clock::now());
  std::string sig = util::base64Encode(*mesh::ed25519Sign(key, mesh::fleetInviteMessage(pub, ts)));
  auto r = client().fleetInvite(pub, ts, sig);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tenant, mesh::tenantForPubkey(pub));
  auto body = util::jsonDecodeFirst(broker.requestsTo("/fleet/invite")[0]["body"].get<std::string>()).value();
  EXPECT_TRUE(body["Ts"].is_number_integer());
  EXPECT_EQ(body["Ts"].get<int64_t>(), ts);

  // The fleet-join token puts a second PC in the same tenant.
  auto other = client().pairStart({mesh::publicKeyText(*mesh::ed25519Generate()), "pc2", "", "", r->fleet_join});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->tenant, r->tenant);

  auto forged = client().fleetInvite(pub, ts + 1, sig);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "bad signature");
}

TEST_F(CoordinationTest, OnlyStatus200CountsAndErrorsAreSurfaced) {
  struct Case {
    json route;
    std::string want;  // "" means success
  } cases[] = {
      {{{"status", 200}, {"body", {{"pairing_id", "p"}, {"code", "ABCDEF"}}}}, ""},
      {{{"status", 201}, {"body", {{"pairing_id", "p"}, {"code", "ABCDEF"}}}}, "answered HTTP 201"},
      {{{"status", 204}, {"raw_body", ""}}, "answered HTTP 204"},
      {{{"status", 500}, {"body", {{"error", "broker overloaded"}}}}, "broker overloaded"},
      {{{"status", 403}, {"raw_body", "<html>denied</html>"}}, "answered HTTP 403"},
      {{{"status", 200}, {"raw_body", "<html>captive portal</html>"}}, "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.dump());
    ASSERT_TRUE(broker.scenario({{"routes", {{"/pair/start", c.route}}}}));
    auto r = client().pairStart({"cHVi", "pc", "", "", ""});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->code, "ABCDEF");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    }
  }
}

TEST_F(CoordinationTest, DeadlineEndsADelayedCall) {
  EXPECT_EQ(mesh::kCoordinationTimeout, 15s);
  ASSERT_TRUE(broker.scenario({{"routes", {{"/org/init", {{"delay_ms", 5000}}}}}}));
  auto c = *mesh::CoordinationClient::create(broker.url(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.orgInit("x");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(CoordinationTest, ProbesFollowRedirectsAndJudgeTheFinalStatus) {
  EXPECT_TRUE(mesh::probeEndpoint(broker.url() + "/health").ok);
  EXPECT_TRUE(mesh::probeEndpoint(broker.url() + "/derp/probe").ok);
  ASSERT_TRUE(broker.scenario({{"routes",
                                {{"/old", {{"status", 302}, {"headers", {{"Location", "/health"}}}}},
                                 {"/gone", {{"status", 301}, {"headers", {{"Location", "missing"}}}}},
                                 {"/loop", {{"status", 307}, {"headers", {{"Location", "/loop"}}}}}}}}));
  auto redirected = mesh::probeEndpoint(broker.url() + "/old");
  EXPECT_TRUE(redirected.ok);
  EXPECT_EQ(redirected.status, 200);
  auto missing = mesh::probeEndpoint(broker.url() + "/gone");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(mesh::probeEndpoint(broker.url() + "/loop").ok);
  EXPECT_FALSE(mesh::probeEndpoint("http://127.0.0.1:1/health", 1s).ok);
}

TEST_F(CoordinationTest, ControlLoginAcceptsOnlyIssuedKeys) {
  auto r = client().pairStart({"cHVi", "pc", "", "", ""});
  ASSERT_TRUE(r);
  json good = {{"auth_key", r->agent_preauth_key}, {"hostname", "tarvik-pc"}};
  auto c = client();
  auto in = c.call("POST", "/control/login", &good);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ((*in)["login_name"], r->tenant);
  EXPECT_TRUE((*in)["node_ip"].get<std::string>().starts_with("100.64."));
  json bad = {{"auth_key", "nope"}};
  auto out = c.call("POST", "/control/login", &bad);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "auth key refused");
}

}  // namespace
