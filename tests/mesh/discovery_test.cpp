// Signed identity discovery: nonce checks, the overlay address rule, and
// signatures that verify over the exact message bytes.
#include <gtest/gtest.h>

#include "mesh/agent_key.hpp"
#include "mesh/discovery.hpp"
#include "mesh/ed25519.hpp"
#include "mesh/lan_cert.hpp"
#include "net/recorder.hpp"
#include "platform/net_interfaces.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace {

struct DiscoveryTest : ::testing::Test {
  TempDir t;
  // The agent key is loaded once per process; this fixture's first use names it.
  env::ScopedOverride key{"QUORVEL_BETA_AGENT_KEY", t / "agent_ed25519"};
  env::ScopedOverride state{"XDG_STATE_HOME", t / "xdg"};
  env::ScopedOverride lanDir{"QUORVEL_BETA_LAN_DIR", t / "lan"};
  env::ScopedOverride lanPort{"QUORVEL_BETA_LAN_PORT", "9443"};
  env::ScopedOverride channel{"TARVIK_CHANNEL", std::nullopt};
  platform::FixedNetInterfaces ifs{{{"eth0", true, false, false, "192.168.1.20"}}};
  platform::ScopedNetInterfaces useIfs{ifs};
  std::string nonce = util::base64UrlEncode(util::randomBytes(32));

  void SetUp() override {
    ASSERT_TRUE(util::ensureDir(t / "lan"));
    ASSERT_FALSE(mesh::agentPubB64().empty());
  }
  void meshIP(const std::string& text) {
    ASSERT_TRUE(util::ensureDir(util::dirName(mesh::meshIPPath())));
    ASSERT_TRUE(util::writeFileAtomic(mesh::meshIPPath(), text));
  }
  net::ResponseRecorder get(void (*h)(net::ResponseWriter&, net::Request&), const std::string& target,
                            const std::string& method = "GET") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, target);
    h(w, r);
    return w;
  }
  // `openssl pkeyutl` checks the signature, independent of our own code.
  bool opensslVerifies(const std::string& pubB64, const std::string& message, const std::string& sigB64) {
    std::string spki = *util::hexDecode("302a300506032b6570032100") + util::base64Decode(pubB64).value_or("");
    std::string pem = "-----BEGIN PUBLIC KEY-----\n" + util::base64Encode(spki) + "\n-----END PUBLIC KEY-----\n";
    EXPECT_TRUE(util::writeFileAtomic(t / "pub.pem", pem));
    EXPECT_TRUE(util::writeFileAtomic(t / "msg", message));
    EXPECT_TRUE(util::writeFileAtomic(t / "sig", util::base64Decode(sigB64).value_or("")));
    util::ProcessOptions o;
    o.argv = {"openssl", "pkeyutl", "-verify", "-pubin",   "-inkey", t / "pub.pem",
              "-rawin",  "-in",     t / "msg", "-sigfile", t / "sig"};
    auto r = util::runProcess(o);
    return r.ok();
  }
};

TEST_F(DiscoveryTest, BadNoncesAndMethods) {
  meshIP("100.64.0.7\n");
  std::string n31 = util::base64UrlEncode(util::randomBytes(31)), n33 = util::base64UrlEncode(util::randomBytes(33));
  std::string std43 = util::base64Encode(util::randomBytes(32)).substr(0, 43);
  const std::string bad[] = {
      "", n31, n33, nonce + "=", "+" + nonce.substr(1), "/" + nonce.substr(1), "%20", "!" + nonce.substr(1)};
  for (auto h : {mesh::handleIdentityDiscover, mesh::handleLANIdentityDiscover}) {
    for (const auto& n : bad) {
      SCOPED_TRACE(n);
      auto w = get(h, "/x?nonce=" + util::replaceAll(util::replaceAll(n, "+", "%2B"), "=", "%3D"));
      EXPECT_EQ(w.code(), 400);
      EXPECT_EQ(w.body(), "bad nonce\n");
    }
    auto post = get(h, "/x?nonce=" + nonce, "POST");
    EXPECT_EQ(post.code(), 405);
    EXPECT_EQ(post.body(), "method\n");
  }
}

TEST_F(DiscoveryTest, OverlayAddressMustBeAnIPInThe100Range) {
  auto none = get(mesh::handleIdentityDiscover, "/api/identity/discover?nonce=" + nonce);
  EXPECT_EQ(none.code(), 503);
  EXPECT_EQ(none.body(), "mesh address unavailable\n");
  EXPECT_EQ(get(mesh::handleLANIdentityDiscover, "/x?nonce=" + nonce).code(), 200);  // LAN works without the overlay
  for (const char* text : {"10.0.0.5", "100.64.0.x", "", "  "}) {
    meshIP(text);
    EXPECT_EQ(mesh::currentMeshIP(), "") << text;
    EXPECT_EQ(get(mesh::handleIdentityDiscover, "/x?nonce=" + nonce).code(), 503) << text;
  }
  meshIP(" 100.101.102.103\n");
  EXPECT_EQ(mesh::currentMeshIP(), "100.101.102.103");
}

TEST_F(DiscoveryTest, OverlayReplyIsSignedOverTheRebuiltMessage) {
  meshIP("100.64.0.7\n");
  auto w = get(mesh::handleIdentityDiscover, "/api/identity/discover?nonce=%20" + nonce + "%20");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  auto doc = ordered_json::parse(w.body());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_pub", "ip", "nonce", "port", "signature"}));
  EXPECT_EQ(doc["agent_pub"], mesh::agentPubB64());
  EXPECT_EQ(doc["ip"], "100.64.0.7");
  EXPECT_EQ(doc["nonce"], nonce);
  EXPECT_EQ(doc["port"], "7777");
  EXPECT_EQ(doc["signature"].get<std::string>().size(), 88u);
  std::string msg = "tarvik-discovery-v1\n" + nonce + "\n100.64.0.7\n7777";
  EXPECT_TRUE(opensslVerifies(doc["agent_pub"], msg, doc["signature"]));
  EXPECT_FALSE(opensslVerifies(doc["agent_pub"], msg + "\n", doc["signature"]));
  // Deterministic: the same nonce gets the same signature.
  auto again = get(mesh::handleIdentityDiscover, "/api/identity/discover?nonce=" + nonce);
  EXPECT_EQ(ordered_json::parse(again.body())["signature"], doc["signature"]);
  env::ScopedOverride dev("TARVIK_CHANNEL", "dev");
  meshIP("100.64.0.7\n");  // the dev channel has a state folder of its own
  EXPECT_EQ(ordered_json::parse(get(mesh::handleIdentityDiscover, "/x?nonce=" + nonce).body())["port"], "17777");
}

TEST_F(DiscoveryTest, LanReplyCarriesTheCurrentPinSigned) {
  auto w = get(mesh::handleLANIdentityDiscover, "/api/identity/lan-discover?nonce=" + nonce);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto doc = ordered_json::parse(w.body());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_pub", "cert_sha256", "nonce", "port", "signature"}));
  auto cert = mesh::loadOrCreateLANCert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(doc["cert_sha256"], cert->fingerprint);
  EXPECT_EQ(doc["port"], "9443");
  std::string msg = "tarvik-lan-discovery-v1\n" + nonce + "\n" + cert->fingerprint + "\n9443";
  EXPECT_TRUE(opensslVerifies(doc["agent_pub"], msg, doc["signature"]));

  // The PC moved: the certificate is renewed and the new pin reported.
  platform::FixedNetInterfaces moved{{{"eth0", true, false, false, "192.168.1.35"}}};
  platform::ScopedNetInterfaces useMoved(moved);
  auto after = ordered_json::parse(get(mesh::handleLANIdentityDiscover, "/x?nonce=" + nonce).body());
  EXPECT_NE(after["cert_sha256"], doc["cert_sha256"]);
  EXPECT_EQ(after["cert_sha256"], mesh::loadOrCreateLANCert()->fingerprint);

  ASSERT_TRUE(util::writeFileAtomic(t / "plainfile", "x"));
  env::ScopedOverride unwritable("QUORVEL_BETA_LAN_DIR", t / "plainfile/dir");
  // Unwritable files still give an in-memory certificate to report.
  EXPECT_EQ(get(mesh::handleLANIdentityDiscover, "/x?nonce=" + nonce).code(), 200);
}

}  // namespace
