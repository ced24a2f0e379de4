#pragma once
// Shared set-up for the access-control tests: the identity stores' fixture
// (a temporary state folder, the registry and audit files inside it) with
// an owner token, no failure delay, and fresh lockout tables.
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity_store_fixture.hpp"
#include "net/recorder.hpp"

namespace identity_test {

class AccessFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    StoreFixture::setEnv("QUORVEL_BETA_TOKEN", kOwner);
    StoreFixture::setEnv("QUORVEL_BETA_TOKEN_FILE", std::nullopt);
    StoreFixture::setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "0");
    StoreFixture::setEnv("QUORVEL_BETA_ALLOW_TOKEN_QUERY", std::nullopt);
    StoreFixture::setEnv("QZ_TRUST_XFF", std::nullopt);
    identity::resetAuthStateForTest();
  }
  void TearDown() override {
    identity::resetAuthStateForTest();
    StoreFixture::TearDown();
  }
  // Sets an environment value for the rest of the test.
  void setEnv(const std::string& name, std::optional<std::string> v) {
    StoreFixture::setEnv(name, std::move(v));
    identity::resetAuthStateForTest();
  }
  // A request as the route table hands it on: with this test's stores.
  net::Request req(const std::string& method, const std::string& target, const std::string& token,
                   const std::string& remote = "203.0.113.7:4000", const std::string& body = "") const {
    auto r = net::makeRequest(method, target, body, remote);
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    identity::attachStores(r, stores);
    return r;
  }
};

}  // namespace identity_test
