// Grants: lifetimes, authentication, expiry, revocation, and the scheme word.
#include "fabric/fabric_grants.hpp"
#include "fabric_fixture.hpp"
#include "net/recorder.hpp"
#include "util/files.hpp"

using namespace fabric;
using namespace std::chrono_literals;

// Follows grants from issue through authentication to expiry or revocation, using a store on disk
// and a fake clock. The setup registers one app with two capabilities, which bounds what can be
// granted to it. issue hands out the token itself, while the store keeps a hash that authenticate
// works against. The last test needs no store and checks how a token is taken out of a request
// header.
class FabricGrants : public fabric_test::StoreFixture {
 protected:
  void SetUp() override {
    // The base creates the store that registerApp writes to, so it has to run first.
    StoreFixture::SetUp();
    registerApp("com.example.app", {"evidence.write", "harness.run"});
  }
};

TEST_F(FabricGrants, IssueAuthenticateRevoke) {
  // The two spellings are trimmed, lowercased and merged into one capability. A lifetime of 0
  // selects the default of 30 days.
  auto g = store->issue("com.example.app", {" Harness.Run ", "harness.run"}, 0);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->token.size(), 47u);
  EXPECT_EQ(g->token.rfind("ofg_", 0), 0u);
  EXPECT_EQ(g->grant.ID.size(), 22u);
  // The hash is blanked in the grants handed to callers; the stored record checked below still has
  // it.
  EXPECT_TRUE(g->grant.TokenHash.empty());
  EXPECT_EQ(g->grant.Capabilities, std::vector<std::string>{"harness.run"});
  EXPECT_EQ(g->grant.ExpiresAt, "2027-02-14T08:00:00Z");  // 30 days
  // Only the hash is stored.
  EXPECT_EQ(util::readFile(path)->find(g->token), std::string::npos);
  EXPECT_EQ(store->snapshotForTest().Grants.at(g->grant.ID).TokenHash, hashFabricToken(g->token));

  auto who = store->authenticate(g->token);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->ID, g->grant.ID);
  EXPECT_TRUE(who->TokenHash.empty());
  EXPECT_FALSE(store->authenticate(g->token + "x"));
  EXPECT_FALSE(store->authenticate(""));

  EXPECT_TRUE(store->revoke(g->grant.ID));
  EXPECT_FALSE(store->revoke(g->grant.ID));  // second time: nothing to revoke
  EXPECT_FALSE(store->authenticate(g->token));
  // Revoking marks the grant and keeps it in the list.
  auto list = store->grants();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Revoked);
}

TEST_F(FabricGrants, ExpiredGrantIsListedButDoesNotAuthenticate) {
  auto g = store->issue("com.example.app", {"harness.run"}, 60);
  ASSERT_TRUE(g);
  clk.advance(59s);
  EXPECT_TRUE(store->authenticate(g->token));
  clk.advance(1s);  // expires_at is not later than now
  EXPECT_FALSE(store->authenticate(g->token));
  auto list = store->grants();
  ASSERT_EQ(list.size(), 1u);
  // Expiry is judged against the clock when a token is presented; it does not set the Revoked
  // mark.
  EXPECT_FALSE(list[0].Revoked);
}

TEST_F(FabricGrants, LifetimeBounds) {
  const int64_t year = 365 * 24 * 3600;
  struct Case {
    int64_t seconds;
    // The limit is inclusive: exactly one year passes and one second more is refused. INT64_MAX
    // must reach the same refusal without overflowing on the way.
    const char* err;
  } cases[] = {{year, nullptr},
               {year + 1, "ttl exceeds one year"},
               {INT64_MAX, "ttl exceeds one year"},
               {-5, nullptr},
               {1, nullptr}};
  for (const auto& c : cases) {
    auto g = store->issue("com.example.app", {"harness.run"}, c.seconds);
    if (c.err) {
      ASSERT_FALSE(g) << c.seconds;
      EXPECT_EQ(g.error(), c.err);
    } else {
      EXPECT_TRUE(g) << c.seconds;
    }
  }
  auto g = store->issue("com.example.app", {"harness.run"}, year);
  // The fake clock starts at 2027-01-15T08:00:00Z, and the next 365 days contain no leap day, so
  // the date repeats one year on.
  EXPECT_EQ(g->grant.ExpiresAt, "2028-01-15T08:00:00Z");
}

TEST_F(FabricGrants, CapabilitiesMustBeDeclared) {
  struct Case {
    std::string app;
    std::vector<std::string> caps;
    const char* err;
  } cases[] = {
      {"com.example.app", {"tasks.submit"}, "capability was not requested by the app"},
      {"com.example.other", {"harness.run"}, "capability was not requested by the app"},
      {"com.example.app", {"nonsense"}, "invalid capabilities"},
      {"com.example.app", {}, "invalid capabilities"},
  };
  // The second app was never registered, yet it gets the same message as an undeclared capability.
  for (const auto& c : cases) {
    auto g = store->issue(c.app, c.caps, 0);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), c.err);
  }
  EXPECT_TRUE(store->grants().empty());
  // Each of the four refusals leaves one failed contract.reject event.
  EXPECT_EQ(store->events().snapshot("contract.reject", "", true, 0).size(), 4u);
}

TEST_F(FabricGrants, FailedRandomSourceIssuesNothing) {
  // The same store file, read by a store whose random source fails.
  fabric::fabricStoreOptions failing;
  // An empty string is how this source reports failure; issuing must stop there instead of
  // building a token without randomness.
  failing.random = [](size_t) { return std::string(); };
  // The registration made in SetUp is read back from the file, so issue gets past the capability
  // check and reaches the random source.
  store = fabric::loadFabricStore(path, failing);
  auto g = store->issue("com.example.app", {"harness.run"}, 0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "entropy unavailable");
  EXPECT_TRUE(store->grants().empty());
}

TEST(FabricBearer, SchemeWordIsExact) {
  struct Case {
    const char* header;
    const char* token;
  } cases[] = {
      {"Fabric ofg_abc", "ofg_abc"},
      {"  Fabric    ofg_abc  ", "ofg_abc"},
      {"fabric ofg_abc", ""},
      {"FABRIC ofg_abc", ""},
      {"Bearer ofg_abc", ""},
      {"Fabricofg_abc", ""},
      {"Fabric ", ""},
      {"", ""},
  };
  // The word is case-sensitive and must be followed by a space; extra spaces around the token are
  // dropped. Anything else gives an empty token.
  for (const auto& c : cases) {
    auto r = net::makeRequest("GET", "/api/v1/fabric/whoami");
    r.headers.set("Authorization", c.header);
    EXPECT_EQ(fabricBearer(r), c.token) << c.header;
  }
}
