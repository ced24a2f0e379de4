#pragma once
// A fabric store in a temporary folder with a fake clock, empty events and
// counters, and helpers that register a signed app and issue grants.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_manifest.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_store.hpp"
#include "store_file_writer.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace fabric_test {

class Ed25519Key {
 public:
  Ed25519Key() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  std::string publicB64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return util::base64Encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  std::string signB64(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return util::base64Encode(std::string(reinterpret_cast<char*>(sig), n));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// A manifest signed over its own (already normalised) fields.
inline fabric::fabricManifest signedManifest(const Ed25519Key& k, const std::string& appID,
                                             std::vector<std::string> caps, const std::string& version = "1.0") {
  fabric::fabricManifest m{"1", appID, "App " + appID, version, k.publicB64(), std::move(caps), ""};
  m.Signature =
      k.signB64(fabric::fabricManifestBytes(m.SchemaVersion, m.AppID, m.Name, m.Version, m.PublicKey, m.Capabilities));
  return m;
}

inline const std::vector<std::string> kAllTaskCaps{"evidence.write", "harness.run",        "runs.read",
                                                   "tasks.submit",   "workspaces.handoff", "workspaces.sync"};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "state/fabric_v1.json";
    store = fabric::loadFabricStore(path);
  }

  // Registers `appID` with every task capability and returns nothing on
  // success (fails the test otherwise).
  void registerApp(const std::string& appID, const std::vector<std::string>& caps = kAllTaskCaps) {
    auto r = store->registerApp(signedManifest(key, appID, caps));
    ASSERT_TRUE(r) << r.error();
  }

  // The store loaded again from a file holding just `tasks` (before the
  // test changed anything).
  void loadWithTasks(const std::vector<fabric::fabricTask>& tasks) {
    store.reset();
    writeStoreWithTasks(path, tasks);
    store = fabric::loadFabricStore(path);
  }

  util::FakeClock clk;
  util::ScopedClock scoped{clk};
  TempDir dir;
  std::string path;
  std::shared_ptr<fabric::fabricStoreT> store;
  Ed25519Key key;
};

}  // namespace fabric_test
