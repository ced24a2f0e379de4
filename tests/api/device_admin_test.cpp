// Device administration routes behind the token wrapper: the admin matrix,
// trust values, self-revocation, pruning, the list and failed writes.
#include <mutex>

#include "../identity/access_fixture.hpp"
#include "api/identity/device_admin.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

// Requests pass through the token wrapper into the handlers without a server. Instead of real
// leases and challenges, hooks write down what the handlers ask for: `resolved` holds
// "id:decision" and `dropped` holds the ids.
class DeviceAdminTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    api::DeviceAdminHooks h;
    // The lock covers the writes; tests read the lists after the handler has returned.
    h.resolveDevice = [this](const std::string& id, const std::string& d) {
      std::lock_guard lk(mu);
      resolved.push_back(id + ":" + d);
    };
    h.dropLease = [this](const std::string& id) {
      std::lock_guard lk(mu);
      dropped.push_back(id);
    };
    // The map is read when the hook is called, so a test can fill `leases` after SetUp.
    h.leaseViews = [this](util::WallTime) { return leases; };
    api::setDeviceAdminHooks(h);
  }
  void TearDown() override {
    // The hooks point into this fixture and are kept outside it, so they are cleared before its
    // members are destroyed.
    api::setDeviceAdminHooks({});
    AccessFixture::TearDown();
  }

  net::ResponseRecorder call(void (*h)(net::ResponseWriter&, net::Request&), const std::string& method,
                             const std::string& target, const std::string& token, const std::string& body = "") {
    auto r = req(method, target, token, "203.0.113.7:4000", body);
    net::ResponseRecorder rec;
    // The wrapper checks the token first, so a 401 means that the handler did not run. The
    // caller's address is fixed, for the audit check to compare with.
    identity::requireToken(h)(rec, r);
    return rec;
  }

  std::mutex mu;
  std::vector<std::string> resolved, dropped;
  std::map<std::string, api::DeviceAdminHooks::LeaseView> leases;
};

TEST_F(DeviceAdminTest, AdminMatrix) {
  auto [uid, untrusted] = addDevice("u");
  auto [tid, trusted] = addDevice("t", true);
  auto [rid, revokedTok] = addDevice("r", true);
  ASSERT_TRUE(store->Revoke(rid).found);
  struct Route {
    void (*h)(net::ResponseWriter&, net::Request&);
    std::string target;
  };
  // Each target ends in an open parameter so that the loop can append the victim's id. Prune
  // selects devices by other means, so there the id goes into the unrelated `x`.
  const Route routes[] = {{api::handleTrust, "/api/devices/trust?trusted=1&id="},
                          {api::handlePrune, "/api/devices/prune?x="},
                          {api::handleRevoke, "/api/devices/revoke?id="}};
  struct Caller {
    std::string token;
    int want;
  };
  // Each allowed caller acts on a victim of its own, made fresh.
  for (const auto& rt : routes) {
    for (const Caller& c :
         {Caller{kOwner, 200}, Caller{trusted, 200}, Caller{untrusted, 403}, Caller{revokedTok, 401}}) {
      auto [victim, vt] = addDevice("victim");
      auto rec = call(rt.h, "POST", rt.target + victim, c.token);
      EXPECT_EQ(rec.code(), c.want) << rt.target << " " << c.token;
      if (c.want == 403) { EXPECT_EQ(rec.body(), "device admin not permitted for this token\n"); }
      // The method comes first, for every caller the wrapper lets through.
      if (c.want != 401) {
        // Even the untrusted device gets 405 here and not 403, which shows the order of the two
        // checks.
        auto get = call(rt.h, "GET", rt.target + victim, c.token);
        EXPECT_EQ(get.code(), 405);
        EXPECT_EQ(get.body(), "method\n");
      }
    }
  }
  // An untrusted device changed nothing.
  EXPECT_FALSE(store->Get(uid)->Revoked);
  EXPECT_FALSE(store->Get(uid)->Trusted);
}

TEST_F(DeviceAdminTest, RevokeActsOnEverySubsystemAndUnknownIds) {
  auto [id, token] = addDevice();
  auto rec = call(api::handleRevoke, "POST", "/api/devices/revoke?id=" + id, kOwner);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"ok\":true,\"revoked\":\"" + id + "\"}\n");
  EXPECT_TRUE(store->Get(id)->Revoked);
  // Revoking reaches beyond the registry: the lease is dropped and a waiting challenge is answered
  // with a denial, once each.
  EXPECT_EQ(dropped, std::vector<std::string>{id});
  EXPECT_EQ(resolved, std::vector<std::string>{id + ":deny"});
  auto entries = auditLog->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "device.revoke");
  EXPECT_EQ(entries[0].Detail, id);
  // The audit entry holds the address without the port, 4000.
  EXPECT_EQ(entries[0].IP, "203.0.113.7");
  // Its token no longer passes the wrapper.
  EXPECT_EQ(call(api::handleDevices, "GET", "/api/devices", token).code(), 401);

  // An unknown, a missing and an empty id are treated alike: all give 404, and none gives 400.
  for (const std::string target :
       {"/api/devices/revoke?id=dev-nothing", "/api/devices/revoke", "/api/devices/trust?id="}) {
    auto r =
        call(target.find("trust") != std::string::npos ? api::handleTrust : api::handleRevoke, "POST", target, kOwner);
    EXPECT_EQ(r.code(), 404) << target;
    EXPECT_EQ(r.body(), "no such device\n");
  }
}

TEST_F(DeviceAdminTest, TrustValues) {
  auto [id, token] = addDevice();
  struct Case {
    const char* query;
    bool want;
  };
  // Leaving the value out means trust, as does "yes"; "0", "false", "No" and "off" withdraw it,
  // with letter case ignored. When the parameter is repeated the first one counts, so "0" wins
  // over the "1" after it.
  const Case cases[] = {{"&trusted=1", true},      {"&trusted=0", false},          {"", true},
                        {"&trusted=false", false}, {"&trusted=No", false},         {"&trusted=off", false},
                        {"&trusted=yes", true},    {"&trusted=0&trusted=1", false}};
  for (const auto& c : cases) {
    // One device serves all the cases, so the calls noted for the previous one are removed first.
    resolved.clear();
    auto rec = call(api::handleTrust, "POST", "/api/devices/trust?id=" + id + c.query, kOwner);
    ASSERT_EQ(rec.code(), 200) << c.query;
    json j = json::parse(rec.body());
    EXPECT_EQ(j["trusted"], c.want) << c.query;
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(store->Get(id)->Trusted, c.want) << c.query;
    EXPECT_EQ(resolved, std::vector<std::string>{id + (c.want ? ":approve" : ":deny")}) << c.query;
  }
  auto entries = auditLog->entries();
  EXPECT_EQ(entries.back().Action, "device.trust");
  // The last case ends with trust withdrawn, so that is what the newest entry must say.
  EXPECT_EQ(entries.back().Detail, id + " trusted=false");
}

TEST_F(DeviceAdminTest, SelfRevocation) {
  auto [id, token] = addDevice();
  for (const char* path : {"/api/devices/self/revoke", "/api/v1/devices/self/revoke"}) {
    // The owner token belongs to no device, so there is nothing for it to revoke, on either path.
    auto rec = call(api::handleSelfRevoke, "POST", path, kOwner);
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), "per-device token required\n");
  }
  // The refused GET must leave the device alone: the next call still needs its token to work.
  EXPECT_EQ(call(api::handleSelfRevoke, "GET", "/api/devices/self/revoke", token).code(), 405);
  auto rec = call(api::handleSelfRevoke, "POST", "/api/devices/self/revoke", token);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(json::parse(rec.body())["revoked"], id);
  EXPECT_EQ(resolved, std::vector<std::string>{id + ":deny"});
  EXPECT_EQ(dropped, std::vector<std::string>{id});
  EXPECT_EQ(auditLog->entries().back().Action, "device.self_revoke");
  // The first call revoked the very token it came with, so the wrapper now stops the second one.
  EXPECT_EQ(call(api::handleSelfRevoke, "POST", "/api/devices/self/revoke", token).code(), 401);
}

TEST_F(DeviceAdminTest, PruneByHostnameAndByAge) {
  util::FakeClock clock;
  // The fake clock is put in place before the devices are added, so their creation times come from
  // it and move with advance().
  util::ScopedClock use(clock);
  auto [a, ta] = addDevice("WORKSTATION");
  auto [b, tb] = addDevice("workstation");
  auto [keep, tk] = addDevice("Workstation");
  auto [caller, tc] = addDevice("workstation", true);
  auto [t, tt] = addDevice("workstation", true);
  // All five devices share the host name apart from letter case. `keep` is spared by the body, and
  // `caller` and `t` are trusted, which leaves `a` and `b`. The key "HostName" is accepted in this
  // spelling too.
  auto rec = call(api::handlePrune, "POST", "/api/devices/prune?days=3&supersede=1", tc,
                  R"({"HostName":"WORKSTATION","keep":")" + keep + R"("})");
  ASSERT_EQ(rec.code(), 200);
  json j = json::parse(rec.body());
  auto ids = j["pruned"].get<std::vector<std::string>>();
  // The order of the pruned ids is not part of the contract, so both lists are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["days"], 3);
  EXPECT_EQ(j["supersede"], true);
  EXPECT_EQ(j["hostname"], "WORKSTATION");
  EXPECT_EQ(dropped.size(), 2u);
  // Each pruned device gets its own audit entry.
  EXPECT_EQ(auditLog->entries().size(), 2u);

  // Without a body: untrusted devices not seen (or created) within 7 days.
  auto [fresh, tf] = addDevice("fresh");
  clock.advance(24h * 8);
  auto [recent, tr] = addDevice("recent");
  store->markSeen(keep);
  // Neither the negative day count nor the broken body is an error: the count falls back to 7 and
  // the body is ignored. `fresh` is now 8 days old and goes. `keep` was just seen, `recent` is
  // new, and `a` and `b` are already revoked and not counted again.
  rec = call(api::handlePrune, "POST", "/api/devices/prune?days=-1", kOwner, "{not json");
  ASSERT_EQ(rec.code(), 200);
  j = json::parse(rec.body());
  EXPECT_EQ(j["pruned"], json::array({fresh}));
  EXPECT_EQ(j["days"], 7);
  EXPECT_EQ(j["supersede"], false);
  EXPECT_EQ(j["hostname"], "");
  // A second run finds nothing, because the device pruned a moment ago is no longer a candidate.
  rec = call(api::handlePrune, "POST", "/api/devices/prune", kOwner);
  EXPECT_EQ(json::parse(rec.body())["pruned"], json::array());
}

TEST_F(DeviceAdminTest, PruneWithAHugeDayCountPrunesNothing) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  auto [old, to] = addDevice("old");
  clock.advance(24h * 400);
  // Cutoffs centuries back lie before every stored time; none may wrap
  // around into the future and prune everything.
  for (const char* days : {"400", "200000", "5000000", "9223372036854775807"}) {
    auto rec = call(api::handlePrune, "POST", std::string("/api/devices/prune?days=") + days, kOwner);
    ASSERT_EQ(rec.code(), 200) << days;
    json j = json::parse(rec.body());
    EXPECT_EQ(j["pruned"], json::array()) << days;
    // Compared as text, so that a huge count is checked to its last digit.
    EXPECT_EQ(j["days"].dump(), days);
  }
  // One day less puts the device past the limit, which proves that the empty results above were
  // not caused by something else.
  auto rec = call(api::handlePrune, "POST", "/api/devices/prune?days=399", kOwner);
  EXPECT_EQ(json::parse(rec.body())["pruned"], json::array({old}));
}

TEST_F(DeviceAdminTest, ListMarksTheCallerAndHidesSecrets) {
  auto [a, ta] = addDevice("a");
  auto [b, tb] = addDevice("b");
  ASSERT_TRUE(store->Revoke(b).found);
  // A lease that is enabled and online but not selected; the false value is left out of the row,
  // as checked below.
  leases[a] = {true, true, false};
  auto rec = call(api::handleDevices, "GET", "/api/devices", ta);
  ASSERT_EQ(rec.code(), 200);
  json rows = json::parse(rec.body())["devices"];
  // Revoked devices stay on the list, marked as such.
  ASSERT_EQ(rows.size(), 2u);
  int selfRows = 0;
  for (const auto& r : rows) {
    if (r.contains("self")) {
      ++selfRows;
      EXPECT_EQ(r["id"], a);
    }
    EXPECT_FALSE(r.contains("token"));
    EXPECT_FALSE(r.contains("token_sha256"));
    EXPECT_FALSE(r.contains("pubkey"));
    if (r["id"] == b) {
      EXPECT_EQ(r["revoked"], true);
      // This device has no entry in `leases`, so its row has no ssh fields at all, not false ones.
      EXPECT_FALSE(r.contains("ssh_enabled"));
    } else {
      EXPECT_EQ(r["ssh_enabled"], true);
      EXPECT_EQ(r["ssh_online"], true);
      EXPECT_FALSE(r.contains("ssh_selected"));
      // The row tells whether a key exists, while the key itself is withheld.
      EXPECT_EQ(r["has_pubkey"], false);
      EXPECT_EQ(r["trusted"], false);
    }
  }
  EXPECT_EQ(selfRows, 1);
  rows = json::parse(call(api::handleDevices, "GET", "/api/devices", kOwner).body())["devices"];
  // The owner token is not a device, so no row can be the caller's own.
  for (const auto& r : rows) EXPECT_FALSE(r.contains("self"));
}

TEST_F(DeviceAdminTest, FailedRegistryWriteAnswers500) {
  auto [id, token] = addDevice();
  auto [tid, trusted] = addDevice("t", true);
  // An empty folder in place of the registry file makes each write fail, even for root, while the
  // store keeps the devices it has in memory.
  ASSERT_EQ(::unlink(devicesPath.c_str()), 0);
  ASSERT_EQ(::mkdir(devicesPath.c_str(), 0700), 0);
  EXPECT_EQ(call(api::handleRevoke, "POST", "/api/devices/revoke?id=" + id, kOwner).code(), 500);
  EXPECT_EQ(call(api::handleTrust, "POST", "/api/devices/trust?id=" + id, kOwner).code(), 500);
  EXPECT_EQ(call(api::handleSelfRevoke, "POST", "/api/devices/self/revoke", token).code(), 500);
  EXPECT_EQ(call(api::handlePrune, "POST", "/api/devices/prune", kOwner, R"({"hostname":"phone"})").code(), 500);
  // Nothing changed and nothing was reported as done.
  auto d = store->Get(id);
  // A change that could not be saved must not remain in memory either, or the running server would
  // disagree with what it loads after a restart.
  EXPECT_FALSE(d->Revoked);
  EXPECT_FALSE(d->Trusted);
  EXPECT_TRUE(resolved.empty());
  EXPECT_TRUE(auditLog->entries().empty());
  // The token that tried to revoke itself still works, as the failed attempt took no effect.
  EXPECT_EQ(call(api::handleDevices, "GET", "/api/devices", token).code(), 200);
}

}  // namespace
