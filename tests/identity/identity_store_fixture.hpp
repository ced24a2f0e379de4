#pragma once
// Shared set-up for the tests of the identity stores: a temporary state
// folder with the registry and audit files inside it, and the stores over
// them that the tests hand to what they test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace identity_test {

inline constexpr const char* kOwner = "owner-secret-token";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ident-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return util::joinPath(path_, name); }

 private:
  std::string path_;
};

// A registry in a temporary folder and the audit log beside it.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    devicesPath = dir.file("state/devices.json");
    auditFile = dir.file("state/audit.json");
    setEnv("QUORVEL_BETA_DEVICES", devicesPath);
    setEnv("QUORVEL_BETA_AUDIT", auditFile);
    setEnv("QUORVEL_BETA_AUDIT_DAYS", std::nullopt);
    store = std::make_shared<identity::IdentityStore>(devicesPath);
    auditLog = std::make_shared<identity::AuditLog>(auditFile);
    stores = std::make_shared<const identity::Stores>(identity::Stores{store, auditLog});
  }
  void TearDown() override {
    stores.reset();
    auditLog.reset();
    store.reset();
    overrides.clear();
  }
  // Sets an environment value for the rest of the test.
  void setEnv(const std::string& name, std::optional<std::string> v) {
    overrides.emplace_back(std::make_unique<env::ScopedOverride>(name, std::move(v)));
  }
  // Registers a device and returns (id, token).
  std::pair<std::string, std::string> addDevice(const std::string& label = "phone", bool trusted = false) {
    auto res = store->Register("", label, "");
    EXPECT_TRUE(res.err) << res.err.error();
    if (trusted) { EXPECT_TRUE(store->SetTrusted(res.device.ID, true).found); }
    return {res.device.ID, res.token};
  }
  // The audit log's spill file, its lines, and the log file as JSON.
  std::string spillPath() const { return util::joinPath(util::dirName(auditFile), "audit.spill.jsonl"); }
  static std::vector<std::string> spillLines(const std::string& path) {
    std::vector<std::string> out;
    auto data = util::readFile(path);
    if (!data) return out;
    for (auto& l : util::split(*data, "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  json auditFileJSON() const { return json::parse(util::readFile(auditFile).value()); }

  TempDir dir;
  std::string devicesPath, auditFile;
  std::vector<std::unique_ptr<env::ScopedOverride>> overrides;
  std::shared_ptr<identity::IdentityStore> store;
  std::shared_ptr<identity::AuditLog> auditLog;
  identity::StoresPtr stores;  // the two above
};

// An Ed25519 key pair through OpenSSL.
class Ed25519Key {
 public:
  Ed25519Key() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  std::string publicB64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return util::base64Encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline mode_t fileMode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace identity_test
