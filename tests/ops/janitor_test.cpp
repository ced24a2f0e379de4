// The janitor: ledger trimming byte for byte, context files, leases and the
// usage cache through their slots, one lock at a time, and the devices of a
// registry of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "identity/audit.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "ops/janitor.hpp"
#include "ops/janitor_hooks.hpp"
#include "session/run_ledger.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/ledger.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;

// The sweeps take the current time as an argument, so ages built from this constant hit the limits
// to the second, whatever the real clock says.
const util::WallTime kNow = util::fromUnixSeconds(1'800'000'000);

// Gives each test a folder of its own, with the state directory, audit file and device registry
// inside it. The janitor's hooks are one process-wide object: they are saved and emptied before a
// test and put back after it, so a test fills just the slots it needs and a sweep has to cope with
// the rest being empty.
class Janitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/ops-janitor-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    state_ = std::make_unique<env::ScopedOverride>("XDG_STATE_HOME", dir_ + "/state");
    audit_ = std::make_unique<env::ScopedOverride>("QUORVEL_BETA_AUDIT", dir_ + "/audit.json");
    registry_ = std::make_shared<identity::IdentityStore>(dir_ + "/devices.json");
    auditLog_ = std::make_shared<identity::AuditLog>(dir_ + "/audit.json");
    stores_ = std::make_shared<const identity::Stores>(identity::Stores{registry_, auditLog_});
    saved_ = ops::janitorHooks();
    ops::janitorHooks() = {};
  }
  void TearDown() override {
    // The hooks go first: the lambdas a test stored there refer to its local variables, which are
    // already gone when TearDown runs.
    ops::janitorHooks() = saved_;
    stores_.reset();
    auditLog_.reset();
    registry_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static void write(const std::string& path, const std::string& body) {
    ASSERT_TRUE(util::ensureDir(util::dirName(path), 0700));
    std::ofstream(path, std::ios::binary) << body;
  }
  static std::string read(const std::string& path) { return util::readFile(path).value_or("<missing>"); }
  // Makes one ledger line dated t. The key is a parameter because the audit spill is dated by
  // "created" and the other ledgers by "ts".
  static std::string line(util::WallTime t, const char* key = "ts") {
    return std::string("{\"") + key + "\":\"" + util::rfc3339(t) + "\",\"event\":\"x\"}\n";
  }
  // Asserts that the ledger lock is free: a slot must never be called with
  // another of the janitor's locks held.
  static void expectNoLedgerLock() {
    bool free = util::ledgerLock().try_lock();
    EXPECT_TRUE(free) << "a slot was called with the ledger lock held";
    // A successful try takes the lock, so it has to be given back or the janitor's next ledger
    // step would block.
    if (free) util::ledgerLock().unlock();
  }

  std::string dir_;
  std::unique_ptr<env::ScopedOverride> state_, audit_;
  std::shared_ptr<identity::IdentityStore> registry_;
  std::shared_ptr<identity::AuditLog> auditLog_;
  identity::StoresPtr stores_;  // the two above, as the janitor is given them
  ops::JanitorHooks saved_;
};

TEST_F(Janitor, LedgerLinesAreDroppedByAgeOnlyWhenTheyAreDatedTextsAndTheRestStaysByteForByte) {
  std::string p = dir_ + "/ledger.jsonl";
  auto old = kNow - 91 * 24h;
  auto fresh = kNow - 89 * 24h;
  // None of these lines may be dropped: no JSON, a numeric date, an empty one, a text that is no
  // date, a date under another key, an array, and a line exactly 90 days old, since the limit
  // itself still counts as fresh.
  std::string keptPart = line(fresh) + "not json at all\n" + "{\"ts\":1700000000}\n" + "{\"ts\":\"\"}\n" +
                         "{\"ts\":\"yesterday\"}\n" + "{\"other\":\"2020-01-01T00:00:00Z\"}\n" +
                         "[\"ts\",\"2020-01-01T00:00:00Z\"]\n" + "{\"ts\":\"" + util::rfc3339(kNow - 90 * 24h) +
                         "\"}\n";
  // Three lines are due: the two old ones, one of them after the kept part, and the last, which
  // has a zone offset and no newline at its end. The blank lines vanish in the rewrite but are not
  // counted.
  write(p, line(old) + "   \n" + keptPart + "\n" + line(old - 1s) + "{\"ts\":\"2001-01-01T00:00:00+02:00\"}");
  EXPECT_EQ(ops::sweepLedgerAge(p, "ts", kNow, 90 * 24h), 3);
  EXPECT_EQ(read(p), keptPart);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The rewritten ledger is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Janitor, LedgerOfOnlyOldLinesIsRemovedAndOneWithoutOldLinesIsUntouched) {
  std::string gone = dir_ + "/gone.jsonl";
  write(gone, line(kNow - 100 * 24h) + "\n\n" + line(kNow - 95 * 24h));
  // Just blank lines would remain, so the file is deleted instead of being left empty.
  EXPECT_EQ(ops::sweepLedgerAge(gone, "ts", kNow, 90 * 24h), 2);
  EXPECT_FALSE(util::fileExists(gone));

  std::string same = dir_ + "/same.jsonl";
  std::string body = "\n" + line(kNow) + "  \n\n" + line(kNow - 1h) + "\t";
  write(same, body);
  // With nothing to drop the content stays as it was, including the blank lines and the final tab
  // that a trimming pass would have removed.
  EXPECT_EQ(ops::sweepLedgerAge(same, "ts", kNow, 90 * 24h), 0);
  EXPECT_EQ(read(same), body);
}

TEST_F(Janitor, BothGenerationsOfTheRunLedgerAndTheOtherLedgersAreTrimmedInOneSweep) {
  std::string run = session::runLedgerPath();
  // The rotated generation is a separate file beside the current one, and a sweep has to trim
  // both.
  write(util::rotatedLedgerPath(run), line(kNow - 100 * 24h) + line(kNow - 10 * 24h));
  write(run, line(kNow - 91 * 24h) + line(kNow));
  std::string quota = dir_ + "/quota_history.jsonl";
  write(quota, line(kNow - 91 * 24h) + line(kNow));
  std::string spill = dir_ + "/audit.spill.jsonl";
  // The spill is kept 30 days, by its "created" member.
  write(spill, line(kNow - 31 * 24h, "created") + line(kNow - 29 * 24h, "created") + line(kNow - 31 * 24h));
  ops::janitorHooks().quotaHistoryPath = [&] { return quota; };
  // The spill's name is derived from the audit file's name, audit.json giving audit.spill.jsonl.
  // If that changed, the lines written above would sit in a file no sweep looks at.
  ASSERT_EQ(auditLog_->spillPath(), spill);
  ops::janitorOnce(*stores_, kNow);
  EXPECT_EQ(read(util::rotatedLedgerPath(run)), line(kNow - 10 * 24h));
  EXPECT_EQ(read(run), line(kNow));
  EXPECT_EQ(read(quota), line(kNow));
  // The last spill line is 31 days old too, but it has "ts" and no "created" member, so it carries
  // no date the spill rule recognises and stays.
  EXPECT_EQ(read(spill), line(kNow - 29 * 24h, "created") + line(kNow - 31 * 24h));
}

TEST_F(Janitor, OnlyOldContextFilesAreRemoved) {
  std::string ss = util::joinPath(util::baseStateDir(), "sessionstate");
  // Sets a file's times to the given age before kNow. The ASSERT macro inside works only in a
  // function returning void, so this lambda must not return a value.
  auto age = [](const std::string& p, std::chrono::seconds a) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = util::unixSeconds(kNow - a);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  for (const char* n : {"ctx_old.json", "ctx_new.json", "ctx_edge.json", "ctx_old.txt", "other.json"})
    write(ss + "/" + n, "{}");
  // A folder whose name fits the pattern is not a context file and must survive, whatever its age.
  ASSERT_EQ(::mkdir((ss + "/ctx_dir.json").c_str(), 0700), 0);
  age(ss + "/ctx_old.json", 72h);
  age(ss + "/ctx_edge.json", 48h);
  age(ss + "/ctx_new.json", 47h);
  age(ss + "/ctx_old.txt", 72h);
  age(ss + "/other.json", 72h);
  age(ss + "/ctx_dir.json", 72h);
  // ctx_old and ctx_edge go. A file of exactly 48 hours is already too old, unlike a ledger line
  // that has just reached its limit. Both the ctx_ prefix and the .json ending are required.
  EXPECT_EQ(ops::sweepSessionState(kNow), 2);
  for (const char* n : {"ctx_new.json", "ctx_old.txt", "other.json", "ctx_dir.json"})
    EXPECT_TRUE(util::fileExists(ss + "/" + n)) << n;
  EXPECT_FALSE(util::fileExists(ss + "/ctx_old.json"));
  EXPECT_FALSE(util::fileExists(ss + "/ctx_edge.json"));
}

TEST_F(Janitor, LeaseRuleKeepsExactlyOneDayAndTheSlotGetsIt) {
  int64_t now = util::unixSeconds(kNow);
  struct Case {
    int64_t ts;
    // A lease of exactly 86400 seconds is still valid and one second more ends it. Zero and
    // negative times count as expired, a time in the future does not.
    bool expired;
  } cases[] = {{now, false}, {now - 86400, false}, {now - 86401, true}, {0, true}, {-5, true}, {now + 60, false}};
  for (const auto& c : cases) EXPECT_EQ(ops::leaseExpired(c.ts, kNow), c.expired) << c.ts;

  std::map<std::string, int64_t> leases = {{"dev-a", now - 86400}, {"dev-b", now - 86401}, {"dev-c", 0}};
  // The slot owns the leases and applies the rule it is handed; the janitor just passes on the
  // number removed, here dev-b and dev-c.
  ops::janitorHooks().sweepDeviceLeases = [&](const std::function<bool(int64_t)>& expired) {
    expectNoLedgerLock();
    return (int)std::erase_if(leases, [&](const auto& kv) { return expired(kv.second); });
  };
  EXPECT_EQ(ops::sweepDeviceLeases(kNow), 2);
  EXPECT_EQ(leases.size(), 1u);
  EXPECT_TRUE(leases.contains("dev-a"));
}

TEST_F(Janitor, ExpiredDevicesLoseTheirLeaseAndApprovalsAndEveryStepRunsAfterAFailure) {
  // Untrusted and never seen for more than a week: revoked. Revoked and not
  // seen for more than 30 days: forgotten. The rest stays as it is.
  auto device = [](const char* id, util::WallTime created, const char* extra) {
    // The extra text is placed before the closing brace, so it must bring its own leading comma.
    return std::string("{\"id\":\"") + id + "\",\"token_sha256\":\"" + std::string(64, '0') + "\",\"created\":\"" +
           util::rfc3339(created) + "\"" + extra + "}";
  };
  // The registry object was created in SetUp, before this file existed, so the test relies on the
  // store reading the file when it is used. The ages lie one day either side of the week and one
  // day past the 30 days.
  write(dir_ + "/devices.json", "[" + device("dev-old", kNow - 8 * 24h, "") + "," +
                                    device("dev-gone", kNow - 31 * 24h, ",\"revoked\":true") + "," +
                                    device("dev-new", kNow - 6 * 24h, "") + "," +
                                    device("dev-kept", kNow - 8 * 24h, ",\"trusted\":true") + "]");
  auto& h = ops::janitorHooks();
  std::vector<std::string> calls;
  h.disableDeviceLease = [&](const std::string& id) {
    expectNoLedgerLock();
    calls.push_back("lease-off " + id);
  };
  h.resolveDevice = [&](const std::string& id, const std::string& d) { calls.push_back("resolve " + id + " " + d); };
  // The return type must be written out: a body that only throws would be deduced as void, and
  // that does not fit a slot returning int.
  h.sweepDeviceLeases = [&](const std::function<bool(int64_t)>&) -> int {
    calls.push_back("leases");
    throw std::runtime_error("lease store unreadable");
  };
  h.usageTranscriptPaths = [&] {
    expectNoLedgerLock();
    calls.push_back("usage");
    return std::vector<std::string>{};
  };
  h.usageDropVanished = [&](const std::vector<std::string>&) { return 0; };
  ops::janitorOnce(*stores_, kNow);
  // Only the device revoked in this sweep loses its lease and has its open approvals denied;
  // forgetting dev-gone calls neither slot. "usage" after "leases" shows that the exception did
  // not end the sweep.
  std::vector<std::string> want = {"lease-off dev-old", "resolve dev-old deny", "leases", "usage"};
  EXPECT_EQ(calls, want);
  std::vector<std::string> audited;
  for (const auto& e : auditLog_->entries()) audited.push_back(e.Action + " " + e.Detail + " " + e.IP);
  // The audit entry's IP field carries the word "janitor" in place of an address.
  EXPECT_EQ(audited, (std::vector<std::string>{"device.expire dev-old janitor", "device.forget dev-gone janitor"}));
  std::map<std::string, bool> revoked;
  // A new store on the same file shows what was really saved. dev-gone is missing from the map,
  // and dev-old is still listed but revoked.
  for (const auto& d : identity::IdentityStore(dir_ + "/devices.json").List()) revoked[d.ID] = d.Revoked;
  EXPECT_EQ(revoked, (std::map<std::string, bool>{{"dev-kept", false}, {"dev-new", false}, {"dev-old", true}}));
}

TEST_F(Janitor, VanishedTranscriptsLeaveTheUsageMapsButUnreadableOnesStay) {
  std::string live = dir_ + "/live.jsonl", gone = dir_ + "/gone.jsonl", loop = dir_ + "/loop/t.jsonl";
  write(live, "{}\n");
  // A path the file system cannot examine (a symlink loop) is not "missing".
  ASSERT_EQ(::symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);
  // The vanished path is in both containers, so the slot below reports it twice.
  std::set<std::string> cache = {live, gone, loop}, marks = {gone, live};
  std::vector<std::string> dropped;
  auto& h = ops::janitorHooks();
  h.usageTranscriptPaths = [&] {
    std::vector<std::string> v(cache.begin(), cache.end());
    v.insert(v.end(), marks.begin(), marks.end());
    return v;
  };
  h.usageDropVanished = [&](const std::vector<std::string>& vanished) {
    expectNoLedgerLock();
    dropped = vanished;
    int n = 0;
    // The return value counts erased entries and not paths: gone.jsonl leaves both containers,
    // which makes 2.
    for (const auto& p : vanished) n += (int)cache.erase(p) + (int)marks.erase(p);
    return n;
  };
  EXPECT_EQ(ops::sweepUsageCache(), 2);
  // The path was listed twice but is handed over once.
  EXPECT_EQ(dropped, std::vector<std::string>{gone});
  EXPECT_EQ(cache, (std::set<std::string>{live, loop}));
  EXPECT_EQ(marks, (std::set<std::string>{live}));
  // Nothing vanished: the drop is not called at all.
  dropped = {"untouched"};
  EXPECT_EQ(ops::sweepUsageCache(), 0);
  EXPECT_EQ(dropped, std::vector<std::string>{"untouched"});
}

TEST_F(Janitor, FirstSweepComesAfterTheDelayNotAtStart) {
  std::string run = session::runLedgerPath();
  // The schedule is given no time to use, so this line must be old by the real clock and not by
  // kNow.
  write(run, line(util::now() - 100 * 24h));
  constexpr auto kDelay = 1s;
  // Taken before the schedule exists, so a moment less than kDelay after t0 is also less than
  // kDelay after the schedule's own start.
  const auto t0 = std::chrono::steady_clock::now();
  // The period of one hour keeps a second sweep out of the test, which is why exactly one run can
  // be expected at the end.
  ops::JanitorSchedule t(stores_, kDelay, 1h);
  // Every look taken before the delay was over finds no sweep yet, and the
  // sweep comes after it. A look counts as before the delay only when it
  // ended before: a loaded machine may stall the test between two looks.
  int looksBefore = 0;
  auto deadline = t0 + 20s;
  for (;;) {
    int runs = t.runs();
    bool exists = util::fileExists(run);
    auto now = std::chrono::steady_clock::now();
    if (now - t0 < kDelay) {
      ++looksBefore;
      EXPECT_EQ(runs, 0);
      EXPECT_TRUE(exists);
    }
    if (runs > 0 || now > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  // Guards against an empty success: if no look had ended within the delay, nothing above would
  // have been checked.
  EXPECT_GT(looksBefore, 0);
  EXPECT_EQ(t.runs(), 1);
  // The loop ends as soon as a run is counted, so a run must be counted only after its sweep has
  // finished.
  EXPECT_FALSE(util::fileExists(run));
}

}  // namespace
