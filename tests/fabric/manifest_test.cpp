// Manifests: the canonical bytes against vectors signed by an independent
// signer, the identity and capability rules, and registration.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "fabric/fabric_json.hpp"
#include "fabric_fixture.hpp"

using namespace fabric;
using fabric_test::Ed25519Key;
using fabric_test::signedManifest;

namespace {

// Reads the whole file before parsing. A file that can't be opened leaves the text empty, and
// parse throws on that, so the test fails instead of passing over no vectors.
nlohmann::json loadVectors() {
  std::ifstream in(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fabric/manifest_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// at() throws on a missing member, so an incomplete vector stops the test rather than being
// checked with an empty field.
fabricManifest fromJSON(const nlohmann::json& j) {
  fabricManifest m;
  m.SchemaVersion = j.at("schema_version");
  m.AppID = j.at("app_id");
  m.Name = j.at("name");
  m.Version = j.at("version");
  m.PublicKey = j.at("public_key");
  m.Capabilities = j.at("capabilities").get<std::vector<std::string>>();
  m.Signature = j.at("signature");
  return m;
}

}  // namespace

TEST(FabricManifest, IndependentlySignedVectors) {
  auto vectors = loadVectors();
  // A floor on the count: with an empty list the loop below would check nothing and still pass.
  ASSERT_GE(vectors.size(), 6u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    fabricManifest m = fromJSON(v.at("manifest"));
    // An empty "expect" marks a vector that must verify; other text is the exact error it must be
    // refused with.
    std::string expect = v.at("expect");
    auto res = verifyFabricManifest(m);
    if (expect.empty()) {
      ASSERT_TRUE(res) << res.error();
      // The bytes the signer signed are exactly the ones we build.
      EXPECT_EQ(fabricManifestBytes(m.SchemaVersion, m.AppID, m.Name, m.Version, m.PublicKey, m.Capabilities),
                *util::base64Decode(v.at("signed_b64").get<std::string>()));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), expect);
    }
  }
}

TEST(FabricManifest, StringEncoderEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a>&", "\"<a>&\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\u2028b\\u2029\""},
      {"\xff", "\"\\ufffd\""},
      {"ok\xc3(", "\"ok\\ufffd(\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays itself
      {"caf\xc3\xa9 \xe2\x98\x95", "\"caf\xc3\xa9 \xe2\x98\x95\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(FabricManifest, CapabilitiesNormalised) {
  // Trimmed and lower-cased, the first and last entries are the same name, so three inputs give
  // two; sorting then puts "harness.run" first.
  auto r = normalizeFabricCapabilities({" TASKS.SUBMIT ", "harness.run", "tasks.submit"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"harness.run", "tasks.submit"}));
  // One unknown name fails the whole list, and the error quotes it in its normalised spelling.
  auto bad = normalizeFabricCapabilities({"harness.run", " Shell.Exec "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown capability: shell.exec");
  // An empty list passes here; verifyFabricManifest is what refuses a manifest without
  // capabilities.
  EXPECT_TRUE(normalizeFabricCapabilities({})->empty());
}

TEST(FabricManifest, RefusalsInOrder) {
  Ed25519Key k;
  // The cases change this manifest without signing it again, so their signatures no longer fit
  // either. Getting the identity, capability or key error therefore also shows that those checks
  // come before the signature check.
  auto base = signedManifest(k, "com.example.app", {"harness.run"});
  struct Case {
    const char* what;
    std::function<void(fabricManifest&)> change;
    const char* err;
  } cases[] = {
      {"two-character id", [](auto& m) { m.AppID = "ab"; }, "invalid manifest identity"},
      {"id starting with _", [](auto& m) { m.AppID = "_abc"; }, "invalid manifest identity"},
      {"id with /", [](auto& m) { m.AppID = "com/example"; }, "invalid manifest identity"},
      {"65-character id", [](auto& m) { m.AppID = std::string(65, 'a'); }, "invalid manifest identity"},
      {"schema 1.0", [](auto& m) { m.SchemaVersion = "1.0"; }, "invalid manifest identity"},
      {"blank name", [](auto& m) { m.Name = "   "; }, "invalid manifest identity"},
      {"unknown capability",
       [](auto& m) {
         // "harness.run" is accepted elsewhere, so the refusal rests on "root" alone.
         m.Capabilities = {"harness.run", "root"};
       },
       "invalid manifest capabilities"},
      {"no capabilities", [](auto& m) { m.Capabilities = {}; }, "invalid manifest capabilities"},
      // A short key is named even when the signature is also wrong.
      {"31-byte key",
       [](auto& m) {
         // Valid base64, but one byte short of the 32 an Ed25519 key has, so it is the length that
         // is refused.
         m.PublicKey = util::base64Encode(std::string(31, 'k'));
         m.Signature = "x";
       },
       "invalid public key"},
      {"key not base64", [](auto& m) { m.PublicKey = "!!!"; }, "invalid public key"},
      {"63-byte signature", [](auto& m) { m.Signature = util::base64Encode(std::string(63, 's')); },
       "invalid manifest signature"},
      {"changed version", [](auto& m) { m.Version = "2.0"; }, "invalid manifest signature"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    fabricManifest m = base;
    c.change(m);
    auto r = verifyFabricManifest(m);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.err) << c.what;
  }
  // The unchanged manifest still verifies, so the refusals above come from the changes and not
  // from a bad base.
  fabricManifest ok = base;
  EXPECT_TRUE(verifyFabricManifest(ok));
  // 64 characters is the longest id.
  auto longest = signedManifest(k, std::string(64, 'a'), {"harness.run"});
  EXPECT_TRUE(verifyFabricManifest(longest));
}

// Each test gets a fresh fixture, so the event counts below cover only what that test did.
class FabricRegister : public fabric_test::StoreFixture {};

TEST_F(FabricRegister, KeyIsBoundToTheAppID) {
  auto first = store->registerApp(signedManifest(key, "com.example.app", {"harness.run"}, "1.0"));
  ASSERT_TRUE(first) << first.error();
  // Same key, new version: replaces the record.
  auto again = store->registerApp(signedManifest(key, "com.example.app", {"tasks.submit"}, "2.0"));
  ASSERT_TRUE(again) << again.error();
  // Another key: refused, the first key stays bound.
  Ed25519Key other;
  // Properly signed with its own key, so only the binding of the id can refuse it.
  auto stolen = store->registerApp(signedManifest(other, "com.example.app", {"harness.run"}, "3.0"));
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error(), "app id is already bound to another key");
  auto apps = store->apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Version, "2.0");
  EXPECT_EQ(apps[0].PublicKey, key.publicB64());
  // Replaced, not merged: "harness.run" from the first registration is gone.
  EXPECT_EQ(apps[0].Capabilities, std::vector<std::string>{"tasks.submit"});

  // Newest first: the refusal, which came last, is at 0, and version 2.0 at 1 precedes the first
  // registration.
  auto ev = store->events().snapshot("", "", false, 0);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Kind, "contract.reject");
  // The event's wording differs from the returned error, which has "is already bound".
  EXPECT_EQ(ev[0].Reason, "app id already bound to another key");
  EXPECT_EQ(ev[1].Kind, "app.register");
  EXPECT_EQ(ev[1].Ref, "2.0");
}

TEST_F(FabricRegister, RefusalIsRecordedWithTheNormalisedID) {
  auto m = signedManifest(key, "com.example.app", {"harness.run"});
  // Changed after signing, yet the key is what gets refused: the id passes the identity rules once
  // trimmed and lower-cased, and the signature is not reached.
  m.AppID = "  COM.Example.App ";
  m.PublicKey = util::base64Encode(std::string(31, 'k'));
  auto r = store->registerApp(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid public key");
  auto ev = store->events().snapshot("", "", true, 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].AppID, "com.example.app");
  EXPECT_EQ(ev[0].Ref, "manifest");
  // The event puts "invalid manifest: " before the error the caller got.
  EXPECT_EQ(ev[0].Reason, "invalid manifest: invalid public key");
  EXPECT_TRUE(store->apps().empty());
}
