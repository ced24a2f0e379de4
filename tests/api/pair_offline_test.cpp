// `agent pair-offline`: the label rules, the payload a phone decodes, and a
// registered device whose token the API accepts.
#include "api/identity/pair_offline.hpp"
#include "../identity/access_fixture.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "mesh/agent_key.hpp"
#include "mesh/lan_cert.hpp"
#include "platform/net_interfaces.hpp"
#include "re2/re2.h"
#include "util/json.hpp"
#include "util/timefmt.hpp"

using identity_test::AccessFixture;

namespace {

// Runs the offline pairing command against the access fixture's registry and compares what it
// prints with the registry, the audit log, the agent key and the LAN certificate. The command
// takes its LAN address from the network interfaces, so a test installs a fixed list before it
// calls run. A successful run adds one device, even under a label already in use, and a run that
// finds no address adds none. Key and certificate live under the fixture's directory, which lets
// the test load the same ones again.
class PairOfflineTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    setEnv("QUORVEL_BETA_AGENT_KEY", dir.file("state/agent_ed25519"));
    setEnv("QUORVEL_BETA_LAN_DIR", dir.file("state"));
    setEnv("QUORVEL_BETA_LAN_PORT", "7780");
    ASSERT_TRUE(util::ensureDir(dir.file("state")));
  }
  int run(std::vector<std::string> args) {
    out.clear();
    return api::runPairOffline(*stores, args, &out);
  }
  std::string out;
  platform::FixedNetInterfaces lan{{{"wlan0", true, false, false, "192.168.1.20"}}};
};

TEST_F(PairOfflineTest, PrintsAPayloadForANewDeviceTheApiAccepts) {
  platform::ScopedNetInterfaces use(lan);
  ASSERT_EQ(run({"phone"}), 0) << out;
  std::string payload, tok, pin, tokAgain, id, apub;
  // FullMatch covers the whole output, so an extra line fails too. The lengths follow from 32-byte
  // values: 43 characters of unpadded base64url for the token, 64 hex digits for the pin and 44
  // characters of padded base64 for the key.
  ASSERT_TRUE(
      RE2::FullMatch(out,
                     "OFFLINE-PAYLOAD: ([A-Za-z0-9_-]+)\n"
                     "LAN: https://192\\.168\\.1\\.20:7780/\\?t=([A-Za-z0-9_-]{43})\n"
                     "PIN: ([0-9a-f]{64})\n"
                     "TOKEN: (\\S+)\n"
                     "DEVICE: (\\S+)  AGENT-PUB: (\\S{44})\n"
                     "Offline LAN payload valid ~10m\\. Phone dials it on the SAME LAN; no internet/mesh needed\\.\n",
                     &payload, &tok, &pin, &tokAgain, &id, &apub))
      << out;
  EXPECT_EQ(tokAgain, tok);
  // ordered_json keeps the keys as written, which lets the test compare their order as well as
  // their names.
  auto doc = ordered_json::parse(*util::base64UrlDecode(payload));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "mode", "ep", "cert_sha256", "tok", "apub", "exp"}));
  EXPECT_EQ(doc["v"], 1);
  EXPECT_EQ(doc["mode"], "lan-tls");
  EXPECT_EQ(doc["ep"], "192.168.1.20:7780");
  EXPECT_EQ(doc["cert_sha256"], pin);
  EXPECT_EQ(doc["tok"], tok);
  EXPECT_EQ(doc["apub"], mesh::agentPubB64());
  EXPECT_NEAR(doc["exp"].get<double>(), (double)util::unixSeconds(util::now()) + 600, 5);
  // The certificate already exists after the run, so this loads the one the command used and its
  // fingerprint must equal the printed pin.
  EXPECT_EQ(pin, mesh::loadOrCreateLANCert()->fingerprint);

  EXPECT_TRUE(identity::tokenOK(*store, tok));
  ASSERT_TRUE(store->Get(id));
  EXPECT_EQ(store->Get(id)->Label, "phone");
  // The device is registered without a public key, so its token is what identifies it.
  EXPECT_TRUE(store->Get(id)->PubKeyB64.empty());
  // The log is flushed first because the check below reads the file, not the entries in memory.
  auditLog->flushNow();
  std::string audit = util::readFile(auditFile).value_or("");
  EXPECT_NE(audit.find("device.pair-offline"), std::string::npos);
  EXPECT_NE(audit.find("phone 192.168.1.20:7780"), std::string::npos);

  // A second run is a second device with its own token.
  ASSERT_EQ(run({"phone"}), 0);
  std::string tok2;
  ASSERT_TRUE(RE2::PartialMatch(out, "TOKEN: (\\S+)", &tok2));
  EXPECT_NE(tok2, tok);
  EXPECT_EQ(store->List().size(), 2u);
}

TEST_F(PairOfflineTest, Labels) {
  platform::ScopedNetInterfaces use(lan);
  // No label or a blank one gives offline-lan, but one made up of control characters gives device.
  // Control characters are dropped while outer spaces stay. The cap is 40 characters, not bytes:
  // 39 x and two accented letters are 41 characters in 43 bytes, and the result keeps one accented
  // letter, 40 characters in 41 bytes.
  struct Case {
    std::vector<std::string> args;
    std::string label;
  } cases[] = {
      {{}, "offline-lan"},
      {{"   "}, "offline-lan"},
      {{"\x01\x1f\x7f"}, "device"},
      {{" my\tphone "}, " myphone "},
      {{std::string(50, 'x')}, std::string(40, 'x')},
      {{std::string(45, 'x') + "\xc3\xa9"}, std::string(40, 'x')},
      {{std::string(39, 'x') + "\xc3\xa9\xc3\xa9"}, std::string(39, 'x') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run(c.args), 0) << out;
    std::string id;
    ASSERT_TRUE(RE2::PartialMatch(out, "DEVICE: (\\S+)", &id));
    EXPECT_EQ(store->Get(id)->Label, c.label);
  }
}

// A failed run leaves no device (and so no live token) behind.
TEST_F(PairOfflineTest, NoLanAddressExitsOneAndRegistersNothing) {
  platform::FixedNetInterfaces none{{}};
  platform::ScopedNetInterfaces use(none);
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(out, "pair-offline: no RFC1918 LAN IPv4 found — connect this PC to the LAN/Wi-Fi and retry\n");
  EXPECT_TRUE(store->List().empty());
}

}  // namespace
