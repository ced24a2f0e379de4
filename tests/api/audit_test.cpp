// The audit log's three routes, and the janitor's trim of its spill.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../identity/access_fixture.hpp"
#include "api/audit.hpp"
#include "api/identity/device_admin.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;
using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

class AuditTest : public AccessFixture {
 protected:
  // The handler is passed in and called directly, so the path in the request selects nothing and
  // one placeholder serves the three routes.
  net::ResponseRecorder run(void (*h)(net::ResponseWriter&, net::Request&), const std::string& method,
                            const std::string& token) {
    auto r = req(method, "/api/audit/x", token);
    net::ResponseRecorder rec;
    // The route table puts the token wrapper around every audit route.
    identity::requireToken(h)(rec, r);
    return rec;
  }
};

TEST_F(AuditTest, ReadRouteReturnsTheLog) {
  auto rec = run(api::handleAudit, "GET", kOwner);
  EXPECT_EQ(rec.code(), 200);
  // An empty log is an empty array, not null or a missing key, and the body ends in a line feed.
  EXPECT_EQ(rec.body(), "{\"audit\":[]}\n");
  auditLog->record("device.trust", "dev-1 trusted=true", "");
  rec = run(api::handleAudit, "GET", kOwner);
  json j = json::parse(rec.body());
  ASSERT_EQ(j["audit"].size(), 1u);
  EXPECT_EQ(j["audit"][0]["action"], "device.trust");
  // The entry was recorded with an empty IP, and the key is then left out rather than written as
  // an empty string.
  EXPECT_FALSE(j["audit"][0].contains("ip"));
  // Any authenticated caller may read.
  auto [id, token] = addDevice();
  EXPECT_EQ(run(api::handleAudit, "GET", token).code(), 200);
}

// Memory holds the newest 500 entries. Of 502, n0 and n1 have spilled and n2 to n501 remain, so
// putting the spill first makes the export run from oldest to newest without a gap.
TEST_F(AuditTest, ExportListsSpilledEntriesFirst) {
  for (int i = 0; i < 502; ++i) auditLog->record("a", util::sprintf("n%d", i), "");
  auto rec = run(api::handleAuditExport, "GET", kOwner);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.headers().get("Content-Disposition"), "attachment; filename=\"qz-audit-export.json\"");
  json j = json::parse(rec.body());
  EXPECT_EQ(j["count"], 502);
  EXPECT_EQ(j["spilled"], 2);
  EXPECT_EQ(j["audit"][0]["detail"], "n0");
  EXPECT_EQ(j["audit"][501]["detail"], "n501");
  EXPECT_TRUE(util::parseRFC3339(j["exported"].get<std::string>()));
}

TEST_F(AuditTest, AdminMatrixForExportAndErase) {
  auto [uid, untrusted] = addDevice("u");
  auto [tid, trusted] = addDevice("t", true);
  auto [rid, revoked] = addDevice("r", true);
  // Revoked after being added as trusted, so the row shows that trust does not outlive revocation.
  ASSERT_TRUE(store->Revoke(rid).found);
  struct Case {
    std::string token;
    int exportCode, eraseCode;
  };
  // 403 means the token is known but not allowed, 401 that it is no longer accepted at all. The
  // erase really runs for the first two rows; later rows check status codes and refusal texts, not
  // log contents, so their order does not matter.
  const Case cases[] = {{kOwner, 200, 200}, {trusted, 200, 200}, {untrusted, 403, 403}, {revoked, 401, 401}};
  for (const auto& c : cases) {
    auto ex = run(api::handleAuditExport, "GET", c.token);
    EXPECT_EQ(ex.code(), c.exportCode) << c.token;
    auto er = run(api::handleAuditErase, "POST", c.token);
    EXPECT_EQ(er.code(), c.eraseCode) << c.token;
    if (c.exportCode == 403) {
      EXPECT_EQ(ex.body(), "audit admin not permitted for this token\n");
      EXPECT_EQ(er.body(), "audit admin not permitted for this token\n");
    }
    // The method is checked before the admin rule.
    if (c.eraseCode != 401) { EXPECT_EQ(run(api::handleAuditErase, "GET", c.token).code(), 405); }
  }
  EXPECT_EQ(run(api::handleAuditErase, "GET", untrusted).body(), "method\n");
}

// Covers the three places entries can be: memory, the current spill and the rotated one. 503
// records leave 500 in memory and 3 in the spill, and the handwritten older file adds one more.
TEST_F(AuditTest, EraseRemovesEverythingAndLeavesATrace) {
  for (int i = 0; i < 503; ++i) auditLog->record("a", util::sprintf("n%d", i), "");
  auditLog->flushNow();
  // An older spill generation too.
  ASSERT_TRUE(util::writeFileAtomic(util::rotatedLedgerPath(spillPath()),
                                    R"({"action":"old","detail":"","created":"2026-01-01T00:00:00Z"})"
                                    "\n"
                                    "not json\n"));
  auto rec = run(api::handleAuditErase, "POST", kOwner);
  ASSERT_EQ(rec.code(), 200);
  json j = json::parse(rec.body());
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["buffered"], 500);
  // The line that is not JSON is removed with its file but not counted: 3 + 1 = 4 spilled, and 500
  // + 4 = 504 erased.
  EXPECT_EQ(j["spilled"], 4);  // three spilled now, one from the older generation
  EXPECT_EQ(j["erased"], 504);
  EXPECT_FALSE(util::fileExists(spillPath()));
  EXPECT_FALSE(util::fileExists(util::rotatedLedgerPath(spillPath())));
  // Only the erase's own entry remains, in memory and on disk.
  auto mem = auditLog->entries();
  // ASSERT, because `mem[0]` is read next.
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].Action, "audit.erase");
  EXPECT_EQ(mem[0].IP, "203.0.113.7");
  json saved = auditFileJSON();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["action"], "audit.erase");
}

TEST_F(AuditTest, JanitorTrimsOldSpillEntries) {
  // Nothing has been recorded in this test, so the directory is made here before the spill is
  // written by hand.
  ASSERT_TRUE(util::ensureDir(util::dirName(auditFile)));
  ASSERT_TRUE(util::writeFileAtomic(spillPath(), R"({"action":"old","detail":"","created":"2020-01-01T00:00:00Z"})"
                                                 "\n"
                                                 R"({"action":"new","detail":"","created":"2030-01-01T00:00:00Z"})"
                                                 "\n"));
  // The current time is an argument, so the result does not hang on the real clock. At 2030-01-02
  // one entry is a day old and the other ten years, and the limit of 30 falls between them.
  api::auditTrimSpill(*auditLog, *util::parseRFC3339("2030-01-02T00:00:00Z"), 30);
  auto left = auditLog->spillEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Action, "new");
}

}  // namespace
