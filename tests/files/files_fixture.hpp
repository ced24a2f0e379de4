#pragma once
// A private tree for the file-route tests: a read/write root, an outside
// folder beside it, a home with its inbox, and a token check that knows
// one owner token and the token of one device of a registry of the test's
// own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/request_auth.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace files_test {

inline constexpr const char* kOwner = "owner-tok";

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "files-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    ASSERT_NE(p, nullptr);
    base = p;
    root = base + "/root";
    outside = base + "/outside";
    home = base + "/home";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(home);
    set("QUORVEL_BETA_FILES_ROOTS", root);
    set("QUORVEL_BETA_FILES_WRITE_ROOTS", root);
    set("QUORVEL_BETA_UPLOADS", root + "/uploads");
    set("QUORVEL_BETA_FILES_MAX_FILE", std::nullopt);
    set("HOME", home);
    set("XDG_STATE_HOME", base + "/state");
    set("QUORVEL_BETA_DEVICES", std::nullopt);
    registry = std::make_shared<identity::IdentityStore>(identity::identityStorePath());
    stores = std::make_shared<const identity::Stores>(
        identity::Stores{registry, std::make_shared<identity::AuditLog>(identity::auditPath())});
    auto device = registry->Register("", "phone", "");
    ASSERT_TRUE(device.err) << device.err.error();
    deviceToken = device.token;
    // The real token layer and audit log, on this test's state folder.
    set("QUORVEL_BETA_TOKEN", kOwner);
    set("QUORVEL_BETA_TOKEN_FILE", std::nullopt);
    set("QUORVEL_BETA_AUTH_DELAY_MS", "0");
    identity::resetAuthStateForTest();
  }
  void TearDown() override {
    identity::resetAuthStateForTest();
    stores.reset();
    registry.reset();
    // Newest first, so a variable set twice gets its first value back.
    while (!overrides.empty()) overrides.pop_back();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  void set(const std::string& name, std::optional<std::string> v) {
    overrides.emplace_back(std::make_unique<env::ScopedOverride>(name, std::move(v)));
  }

  // A request as the route table hands it on: with this test's stores.
  net::Request req(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& token = kOwner) const {
    auto r = net::makeRequest(method, target, body);
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    identity::attachStores(r, stores);
    return r;
  }
  template <class H>
  static net::ResponseRecorder call(H handler, net::Request r) {
    net::ResponseRecorder w;
    handler(w, r);
    return w;
  }
  static json body(const net::ResponseRecorder& w) { return json::parse(w.body()); }

  std::string base, root, outside, home;
  std::shared_ptr<identity::IdentityStore> registry;
  identity::StoresPtr stores;  // the registry and the audit log beside it
  std::string deviceToken;     // the token of the registered device
  // The audit log's entries as "action detail", oldest first.
  std::vector<std::string> audited() const {
    std::vector<std::string> out;
    for (const auto& e : stores->audit->entries()) out.push_back(e.Action + " " + e.Detail);
    return out;
  }
  std::vector<std::unique_ptr<env::ScopedOverride>> overrides;
};

// Percent-encodes a query value.
inline std::string q(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace files_test
