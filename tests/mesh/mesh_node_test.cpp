// The mesh node: the host node's address choice, the loopback test node
// against the fake coordination server, the tenant guard, the bring-up
// ladder, the overlay routing and the single-instance guard.
#include <gtest/gtest.h>

#include "mesh/coordination.hpp"
#include "mesh/discovery.hpp"
#include "mesh/fake_broker_process.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_node.hpp"
#include "mesh/mesh_serve.hpp"
#include "mesh/mesh_state.hpp"
#include "mesh/mesh_up.hpp"
#include "net/recorder.hpp"
#include "platform/net_interfaces.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::InterfaceAddress;

// Exercises the mesh code without a real overlay network: interface lists are fixed, the
// coordination server is a local fake process, and bring-up runs against scripted nodes whose
// pauses and printed lines are recorded. Configuration mostly enters through scoped environment
// overrides, which have to stay alive while the code under test reads them. State folders live in
// temporary directories, so what one step saves is there for the next step of the same test and
// for no other test. This helper builds IPv4 interface entries in which only the up flag varies.
InterfaceAddress addr(std::string ifc, std::string a, bool up = true) {
  return {std::move(ifc), up, false, false, std::move(a)};
}

TEST(HostNode, BindsTheOverlayAddressOfTheChosenInterface) {
  struct Case {
    std::vector<InterfaceAddress> list;
    std::string iface;  // QUORVEL_BETA_MESH_IFACE
    std::string want;   // "" = no address
  } cases[] = {
      {{addr("eth0", "192.168.1.20"), addr("wg0", "100.64.3.4")}, "", "100.64.3.4"},
      {{addr("wg0", "100.64.3.4", false), addr("wg1", "100.127.255.254")}, "", "100.127.255.254"},
      {{addr("wg0", "100.128.0.1"), addr("wg1", "100.63.255.255"), addr("eth0", "10.0.0.1")}, "", ""},
      {{addr("wg0", "100.64.3.4"), addr("tailnet", "100.100.1.1")}, "tailnet", "100.100.1.1"},
      {{addr("wg0", "100.64.3.4")}, "tailnet", ""},
      {{{"wg0", true, false, true, "fd7a:115c::1"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + " -> " + c.want);
    platform::FixedNetInterfaces fixed(c.list);
    platform::ScopedNetInterfaces use(fixed);
    env::ScopedOverride iface("QUORVEL_BETA_MESH_IFACE", c.iface);
    // The state folder does not exist, yet the rows with an address still expect success, so this
    // node must come up without any saved state.
    auto node = mesh::newHostMeshNode({"tarvik-pc", "", "key", "/nonexistent", false});
    auto st = node->up(50ms);
    // A row without an address must fail in up itself; the checks below need a status and are
    // skipped.
    if (c.want.empty()) {
      EXPECT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->addresses, std::vector<std::string>{c.want});
    EXPECT_EQ(node->listenAddr(7777), c.want + ":7777");
    EXPECT_NE(node->describe().find("auth key not used"), std::string::npos);
  }
}

TEST(LoopbackNode, LogsInWithTheAuthKeyAndResumesFromItsState) {
  meshtest::FakeBrokerProcess broker;
  ASSERT_TRUE(broker.ok());
  TempDir t;
  auto c = *mesh::CoordinationClient::create(broker.url());
  // Pairing yields both the key that the login below presents and the tenant that the saved state
  // must name.
  auto pair = c.pairStart({"cGhvbmUta2V5", "pc", "", "", ""});
  ASSERT_TRUE(pair);

  // The refused login has to leave the state folder empty, or the next node, which uses the same
  // folder, would not start from a clean state.
  auto refused = mesh::newLoopbackMeshNode({"n", broker.url(), "wrong", t / "state", true})->up(5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("auth key refused"), std::string::npos);
  EXPECT_TRUE(mesh::stateEmpty(t / "state"));

  auto node = mesh::newLoopbackMeshNode({"n", broker.url(), pair->agent_preauth_key, t / "state", true});
  auto st = node->up(5s);
  ASSERT_TRUE(st) << st.error();
  std::string ip = st->addresses.at(0);
  ASSERT_TRUE(mesh::overlayIPv4(ip)) << ip;
  EXPECT_EQ(mesh::persistedMeshTenant(t / "state").value_or(""), pair->tenant);
  EXPECT_EQ(node->listenAddr(7777), "127.100." + ip.substr(7) + ":7777");
  EXPECT_EQ(node->dialAddr("100.64.9.8:7777"), "127.100.9.8:7777");

  // Saved state: no second login, the same address.
  size_t logins = broker.requestsTo("/control/login").size();
  // With no key and no forced login, the saved state is the only way up. The unchanged login count
  // below proves that the server was not asked again.
  auto again = mesh::newLoopbackMeshNode({"n", broker.url(), "", t / "state", false})->up(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->addresses.at(0), ip);
  EXPECT_EQ(broker.requestsTo("/control/login").size(), logins);

  // Never a non-loopback control server.
  EXPECT_FALSE(mesh::newLoopbackMeshNode({"n", "https://coord.example", "k", t / "other", true})->up(1s));
}

TEST(TenantGuard, ComparesTheSavedLoginNameExactly) {
  TempDir t;
  env::ScopedOverride pairing("QUORVEL_BETA_PAIRING_DIR", t.path);
  env::ScopedOverride expected("QUORVEL_BETA_EXPECTED_MESH_TENANT", std::nullopt);
  std::string dir = t / "beta-mesh-tarvik-pc";
  EXPECT_TRUE(mesh::checkMeshTenant(dir));  // nothing saved, nothing expected
  ASSERT_TRUE(mesh::writeMeshState(dir, "qz-0123abcd", "100.64.0.9"));
  EXPECT_TRUE(mesh::checkMeshTenant(dir));  // nothing expected

  // The tenant is saved with blanks around it and still matches, so surrounding space is ignored
  // in the comparison.
  mesh::savePairing("https://coord.example", " qz-0123abcd ");
  EXPECT_EQ(mesh::controlURL(), "https://coord.example");
  EXPECT_TRUE(mesh::checkMeshTenant(dir));
  {
    // The variable outranks the saved pairing, which would still match here. Blanks are trimmed
    // from it too, but case is kept, so QZ-0123ABCD differs from qz-0123abcd.
    env::ScopedOverride e("QUORVEL_BETA_EXPECTED_MESH_TENANT", " QZ-0123ABCD ");
    auto s = mesh::checkMeshTenant(dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), R"(tenant guard mismatch: state="qz-0123abcd" expected="QZ-0123ABCD")");
  }
  // State that exists but cannot be decoded must fail the guard, unlike absent state, which passes
  // at the top of this test.
  ASSERT_TRUE(util::writeFileAtomic(util::joinPath(dir, mesh::kMeshStateFile), std::string(80, 'x')));
  auto bad = mesh::checkMeshTenant(dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("tenant guard could not inspect state: decode state")) << bad.error();
}

// A node that fails a given number of times, then comes up.
struct ScriptedNode : mesh::MeshNode {
  // Points at the fixture's counter because meshUp makes a new node for each attempt; a count held
  // in the node would start over every time.
  int* failuresLeft;
  std::vector<std::string> addrs;
  ScriptedNode(int* f, std::vector<std::string> a) : failuresLeft(f), addrs(std::move(a)) {}
  util::Result<mesh::MeshStatus> up(std::chrono::milliseconds) override {
    // The counter is tested before it drops: with 1 left the first call fails and leaves 0, and
    // the second call succeeds.
    if ((*failuresLeft)-- > 0) return util::fail("control unreachable");
    return mesh::MeshStatus{addrs};
  }
  std::string listenAddr(int) const override { return ""; }
  std::string dialAddr(const std::string& a) const override { return a; }
  void close() override {}
  std::string describe() const override { return "MESH-UP: scripted"; }
};

// Member order matters: the temporary folder is built before the overrides that use its path and
// destroyed after them. The hooks from opts() capture this fixture, so the options must not
// outlive it.
struct MeshUpTest : ::testing::Test {
  TempDir t;
  env::ScopedOverride state{"XDG_STATE_HOME", t / "xdg"};
  env::ScopedOverride meshDir{"QUORVEL_BETA_MESH_DIR", t / "node"};
  env::ScopedOverride control{"QUORVEL_CONTROL", "https://primary.example"};
  env::ScopedOverride standby{"QUORVEL_CONTROL_FALLBACK", " https://standby.example "};
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<mesh::MeshNodeConfig> configs;
  int failures = 0;
  std::vector<std::string> addrs = {"100.64.0.5"};

  mesh::MeshUpOptions opts() {
    mesh::MeshUpOptions o;
    // Recording the pause instead of sleeping lets the give-up test finish without its 3 + 6 + 12
    // + 24 = 45 seconds of waiting.
    o.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    o.out = [this](const std::string& l) { lines.push_back(l); };
    o.makeNode = [this](const mesh::MeshNodeConfig& c) {
      configs.push_back(c);
      // The addresses are copied into the node here, so a test has to change addrs before it calls
      // meshUp.
      return std::make_unique<ScriptedNode>(&failures, addrs);
    };
    return o;
  }
};

TEST_F(MeshUpTest, FourFailuresPauseDoublingAndGiveUp) {
  failures = 4;
  auto r = mesh::meshUp("tarvik-pc", "authkey", opts());
  ASSERT_FALSE(r);
  // Four attempts give four pauses, so one follows the last failure as well. Each is twice the one
  // before, starting at 3 seconds.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s}));
  std::vector<std::string> fails;
  for (auto& l : lines)
    if (l.starts_with("MESH-UP-FAIL")) fails.push_back(l);
  EXPECT_EQ(fails, (std::vector<std::string>{
                       "MESH-UP-FAIL attempt 1/4: control unreachable", "MESH-UP-FAIL attempt 2/4: control unreachable",
                       "MESH-UP-FAIL attempt 3/4: control unreachable", "MESH-UP-FAIL attempt 4/4: control unreachable",
                       "MESH-UP-FAIL (gave up after 4 attempts): control unreachable"}));
  // One configuration is recorded per attempt: the first two use the primary control server and
  // the last two the standby, whose URL arrives without the blanks set in the fixture.
  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs[0].controlURL, "https://primary.example");
  EXPECT_EQ(configs[1].controlURL, "https://primary.example");
  EXPECT_EQ(configs[2].controlURL, "https://standby.example");
  EXPECT_EQ(configs[3].controlURL, "https://standby.example");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "MESH-UP: attempt 3 falling over to standby control https://standby.example"),
            lines.end());
  // An empty state folder and an auth key log in afresh every time.
  for (auto& c : configs) EXPECT_TRUE(c.forceLogin);
}

TEST_F(MeshUpTest, SavedStateResumesUntilAFailureForcesALogin) {
  // With saved state present the first attempt must not force a login, even though an auth key is
  // given; only the retry does.
  ASSERT_TRUE(mesh::writeMeshState(t / "node", "qz-x", "100.64.0.5"));
  failures = 1;
  auto r = mesh::meshUp("tarvik-pc", "authkey", opts());
  ASSERT_TRUE(r);
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_FALSE(configs[0].forceLogin);
  EXPECT_TRUE(configs[1].forceLogin);
  EXPECT_EQ(r->ip, "100.64.0.5");
  EXPECT_EQ(util::readFile(mesh::meshIPPath()).value_or(""), "100.64.0.5");
  EXPECT_TRUE(lines.back().starts_with("MESH-UP-TIMING total=")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" attempts=2")) << lines.back();
}

TEST_F(MeshUpTest, NoAddressPrintsNoneAndKeepsTheOldFile) {
  ASSERT_TRUE(util::ensureDir(util::dirName(mesh::meshIPPath())));
  ASSERT_TRUE(util::writeFileAtomic(mesh::meshIPPath(), "100.64.0.1"));
  addrs.clear();
  auto r = mesh::meshUp("tarvik-pc", "", opts());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, "(none)");
  // Coming up without an address counts as success, but "(none)" must not overwrite the last known
  // address in the file.
  EXPECT_EQ(util::readFile(mesh::meshIPPath()).value_or(""), "100.64.0.1");
  EXPECT_FALSE(configs[0].forceLogin);  // no auth key: nothing to log in with
}

TEST(MeshRouter, WebAppPrefixAndRefererGoToTheWebApp) {
  std::vector<std::string> seen;
  net::Handler api = [&](net::ResponseWriter&, net::Request& r) { seen.push_back("api " + r.target); };
  // Target and path are both logged because the router must strip the prefix from each:
  // /kinovar/app.js?v=2 arrives as target /app.js?v=2 and path /app.js.
  net::Handler web = [&](net::ResponseWriter&, net::Request& r) { seen.push_back("web " + r.target + " " + r.path); };
  auto router = mesh::meshRouter(api, web);
  auto run = [&](const std::string& target, const std::string& referer = "") {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", target);
    if (!referer.empty()) r.headers.set("Referer", referer);
    router(w, r);
    // Returns the newest entry, which belongs to this request only because the router calls its
    // handler before returning.
    return seen.back();
  };
  EXPECT_EQ(run("/kinovar"), "web / /");
  EXPECT_EQ(run("/kinovar/app.js?v=2"), "web /app.js?v=2 /app.js");
  // The same API path goes either way depending on the page that asked: a Referer under /kinovar
  // sends it to the web app unchanged, one at the root leaves it with the API.
  EXPECT_EQ(run("/api/sessions", "http://100.64.0.2:7777/kinovar/index.html"), "web /api/sessions /api/sessions");
  EXPECT_EQ(run("/api/sessions", "http://100.64.0.2:7777/"), "api /api/sessions");
  EXPECT_EQ(run("/health"), "api /health");
}

TEST(InstanceGuard, OneHolderAtATime) {
  env::ScopedOverride addr("QUORVEL_BETA_MESH_GUARD", "127.61.2.3:7766");
  auto first = mesh::singleInstanceGuard();
  ASSERT_TRUE(first);
  // The guard is refused while first still holds it. The reset below is what frees it, so the
  // order of these steps is the test.
  EXPECT_FALSE(mesh::singleInstanceGuard());
  first.reset();
  EXPECT_TRUE(mesh::singleInstanceGuard());
}

}  // namespace
