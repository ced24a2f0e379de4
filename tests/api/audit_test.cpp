// The audit log: window and spill, retention, the three routes, merging
// with other processes' entries, and the flush at exit.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/identity/device_admin.hpp"
#include "identity_fixture.hpp"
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
  std::string spillPath() { return util::joinPath(util::dirName(auditFile), "audit.spill.jsonl"); }
  std::vector<std::string> spillLines(const std::string& path) {
    std::vector<std::string> out;
    auto data = util::readFile(path);
    if (!data) return out;
    for (auto& l : util::split(*data, "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  json fileJSON() { return json::parse(util::readFile(auditFile).value()); }
  net::ResponseRecorder run(void (*h)(net::ResponseWriter&, net::Request&), const std::string& method,
                            const std::string& token) {
    auto r = req(method, "/api/audit/x", token);
    net::ResponseRecorder rec;
    // The route table puts the token wrapper around every audit route.
    api::requireToken(h)(rec, r);
    return rec;
  }
};

TEST_F(AuditTest, WindowOf500SpillsTheOldest) {
  for (int i = 0; i < 501; ++i) api::audit("session.input", util::sprintf("n%d", i), i % 2 ? "10.0.0.1" : "");
  auto mem = api::auditEntries();
  ASSERT_EQ(mem.size(), 500u);
  EXPECT_EQ(mem.front().Detail, "n1");
  EXPECT_EQ(mem.back().Detail, "n500");
  auto lines = spillLines(spillPath());
  ASSERT_EQ(lines.size(), 1u);
  json first = json::parse(lines[0]);
  EXPECT_EQ(first["detail"], "n0");
  EXPECT_FALSE(first.contains("ip"));  // empty address left out
  EXPECT_EQ(identity_test::fileMode(spillPath()), 0600u);

  // Saving writes the window once, oldest first; the spilled entry is not in it.
  api::auditFlushNow();
  json saved = fileJSON();
  ASSERT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved[0]["detail"], "n1");
  EXPECT_EQ(saved[0]["ip"], "10.0.0.1");
  EXPECT_FALSE(saved[1].contains("ip"));
  EXPECT_EQ(identity_test::fileMode(auditFile), 0600u);
  EXPECT_EQ(identity_test::fileMode(util::dirName(auditFile)), 0700u);
  // The file is one compact array without a trailing newline.
  std::string text = util::readFile(auditFile).value();
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(AuditTest, RetentionSetting) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  struct Case {
    std::optional<std::string> value;
    int dropAfterDays;
  };
  const Case cases[] = {{std::nullopt, 30}, {"0", 30}, {"-3", 30}, {"soon", 30}, {"1", 1}};
  for (const auto& c : cases) {
    api::auditResetForTest();
    ::unlink(auditFile.c_str());
    setEnv("QUORVEL_BETA_AUDIT_DAYS", c.value);
    api::audit("old.entry", "", "");
    clock.advance(std::chrono::hours(24) * c.dropAfterDays - 1h);
    api::audit("probe", "", "");
    EXPECT_EQ(api::auditEntries().size(), 2u) << c.value.value_or("(unset)");
    clock.advance(2h);
    api::audit("probe", "", "");
    auto mem = api::auditEntries();
    ASSERT_EQ(mem.size(), 2u) << c.value.value_or("(unset)");
    EXPECT_EQ(mem[0].Action, "probe");
  }
  // Entries dropped for age do not go to the spill.
  EXPECT_TRUE(spillLines(spillPath()).empty());
}

TEST_F(AuditTest, UnparsableTimeIsKeptAndLoadedFromTheFile) {
  ASSERT_TRUE(util::ensureDir(util::dirName(auditFile)));
  ASSERT_TRUE(util::writeFileAtomic(auditFile, R"([{"action":"x.kept","detail":"","created":"not a time"},)"
                                               R"({"action":"x.old","detail":"","created":"2001-01-01T00:00:00Z"}])"));
  api::audit("session.create", "s1", "127.0.0.1");
  auto mem = api::auditEntries();
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].Action, "x.kept");
  EXPECT_EQ(mem[1].Action, "session.create");
}

TEST_F(AuditTest, ReadRouteReturnsTheLog) {
  auto rec = run(api::handleAudit, "GET", kOwner);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"audit\":[]}\n");
  api::audit("device.trust", "dev-1 trusted=true", "");
  rec = run(api::handleAudit, "GET", kOwner);
  json j = json::parse(rec.body());
  ASSERT_EQ(j["audit"].size(), 1u);
  EXPECT_EQ(j["audit"][0]["action"], "device.trust");
  EXPECT_FALSE(j["audit"][0].contains("ip"));
  // Any authenticated caller may read.
  auto [id, token] = addDevice();
  EXPECT_EQ(run(api::handleAudit, "GET", token).code(), 200);
}

TEST_F(AuditTest, ExportListsSpilledEntriesFirst) {
  for (int i = 0; i < 502; ++i) api::audit("a", util::sprintf("n%d", i), "");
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
  ASSERT_TRUE(store->Revoke(rid).found);
  struct Case {
    std::string token;
    int exportCode, eraseCode;
  };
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

TEST_F(AuditTest, EraseRemovesEverythingAndLeavesATrace) {
  for (int i = 0; i < 503; ++i) api::audit("a", util::sprintf("n%d", i), "");
  api::auditFlushNow();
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
  EXPECT_EQ(j["spilled"], 4);  // three spilled now, one from the older generation
  EXPECT_EQ(j["erased"], 504);
  EXPECT_FALSE(util::fileExists(spillPath()));
  EXPECT_FALSE(util::fileExists(util::rotatedLedgerPath(spillPath())));
  // Only the erase's own entry remains, in memory and on disk.
  auto mem = api::auditEntries();
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].Action, "audit.erase");
  EXPECT_EQ(mem[0].IP, "203.0.113.7");
  json saved = fileJSON();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["action"], "audit.erase");
}

TEST_F(AuditTest, SaveMergesWithOtherProcessesEntries) {
  api::audit("mine.first", "", "");
  api::auditFlushNow();
  // Another process saved its own entry into the shared file meanwhile.
  json other = fileJSON();
  other.push_back({{"action", "theirs"}, {"detail", ""}, {"created", "2030-01-01T00:00:00Z"}});
  ASSERT_TRUE(util::writeFileAtomic(auditFile, util::jsonEncode(other)));
  api::audit("mine.second", "", "");
  api::auditFlushNow();
  json saved = fileJSON();
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[0]["action"], "mine.first");
  EXPECT_EQ(saved[1]["action"], "theirs");
  EXPECT_EQ(saved[2]["action"], "mine.second");
  // A second save writes nothing twice.
  api::auditFlushNow();
  EXPECT_EQ(fileJSON().size(), 3u);
  // An erase by another process is not undone by this one's next save.
  ::unlink(auditFile.c_str());
  api::audit("mine.third", "", "");
  api::auditFlushNow();
  saved = fileJSON();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["action"], "mine.third");
}

TEST_F(AuditTest, UnsavedEntriesAreWrittenAtNormalExit) {
  api::auditResetForTest();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    api::audit("exit.entry", "child", "");
    std::exit(0);  // well before the 30 s flush
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "child did not exit";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  json saved = fileJSON();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["action"], "exit.entry");
}

TEST_F(AuditTest, JanitorTrimsOldSpillEntries) {
  ASSERT_TRUE(util::ensureDir(util::dirName(auditFile)));
  ASSERT_TRUE(util::writeFileAtomic(spillPath(), R"({"action":"old","detail":"","created":"2020-01-01T00:00:00Z"})"
                                                 "\n"
                                                 R"({"action":"new","detail":"","created":"2030-01-01T00:00:00Z"})"
                                                 "\n"));
  api::auditTrimSpill(*util::parseRFC3339("2030-01-02T00:00:00Z"), 30);
  auto left = api::auditSpillEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Action, "new");
}

}  // namespace
