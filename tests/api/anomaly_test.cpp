// Device access anomaly checks with a fake clock and captured alerts.
#include <gtest/gtest.h>

#include <ctime>

#include "../identity/access_fixture.hpp"
#include "api/identity/anomaly.hpp"
#include "identity/devicename.hpp"
#include "util/clock.hpp"

using namespace identity_test;
using namespace std::chrono_literals;

namespace {

// Each test gets a registry of devices from the base fixture, a fake clock and a check whose
// alerts land in two vectors. A test registers a device, usually records a known address with
// Touch, calls eval, then compares the audit log, the approvals and the notices. The time moves
// only when a test advances the clock.
class AnomalyTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // Clearing these must come before restart(), which reads the settings, so that values from the
    // developer's shell cannot change the defaults the tests count on.
    for (const char* v :
         {"QUORVEL_BETA_ANOMALY", "QUORVEL_BETA_ANOM_BURST", "QUORVEL_BETA_ANOM_GRACE_S", "QUORVEL_BETA_QUIET_HOURS"})
      setEnv(v, std::nullopt);
    scoped = std::make_unique<util::ScopedClock>(clock);
    restart();
  }
  void TearDown() override {
    scoped.reset();
    AccessFixture::TearDown();
  }

  // A new process start 100 s ago (past the grace period): a new check,
  // settings read anew, alerts captured here.
  void restart(std::chrono::seconds ago = 100s) {
    // The vectors are not emptied here, so counts taken after a second restart() still include
    // alerts from the earlier check.
    api::AnomalyAlerts alerts;
    alerts.emitApproval = [this](notify::Event e) {
      std::lock_guard lk(mu);
      approvals.push_back(std::move(e));
    };
    alerts.emitNotice = [this](const std::string& type, const std::string& summary) {
      std::lock_guard lk(mu);
      notices.emplace_back(type, summary);
    };
    // The start time is relative to the fake clock: with 100 s the default 90 s grace period is
    // already over, with 30 s it still has 60 s to run.
    check = std::make_unique<api::AnomalyCheck>(clock.now() - ago, api::AnomalySettings::fromEnv(), alerts);
  }

  // Returns a changed copy, so the trust flag given here overrides the stored one for a single
  // eval. The id must exist, since the result of Get is dereferenced unchecked. Calling it anew
  // for each eval picks up what the previous one stored.
  identity::Device device(const std::string& id, bool trusted = false) {
    auto d = *store->Get(id);
    d.Trusted = trusted;
    return d;
  }

  std::vector<identity::auditEntry> anomalyAudits() {
    std::vector<identity::auditEntry> out;
    for (auto& e : auditLog->entries())
      if (e.Action.starts_with("anomaly.")) out.push_back(e);
    return out;
  }

  // Moves the fake clock to the next full local hour `h` (minute 30).
  void toLocalHour(int h) {
    std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm lt{};
    localtime_r(&t, &lt);
    // Adding 24 keeps the remainder non-negative. At 14:20:15 with h = 12, ahead is 22, and the
    // clock moves 22 h 9 min 45 s to 12:30:00. If h is the current hour, ahead is 0 and only the
    // minutes and seconds change, backwards when it is past half.
    int ahead = (h - lt.tm_hour + 24) % 24;
    clock.advance(std::chrono::hours(ahead) - std::chrono::minutes(lt.tm_min) + 30min -
                  std::chrono::seconds(lt.tm_sec));
  }

  util::FakeClock clock;
  std::unique_ptr<util::ScopedClock> scoped;
  std::unique_ptr<api::AnomalyCheck> check;
  // Held by the alert callbacks while they append; the tests read both vectors without it once
  // eval has returned.
  std::mutex mu;
  std::vector<notify::Event> approvals;
  std::vector<std::pair<std::string, std::string>> notices;
};

TEST_F(AnomalyTest, BurstIsFlaggedOnTheSeventhAccessAndThenRestsFiveMinutes) {
  auto [id, tok] = addDevice("Pixel", true);
  // Makes the address known, so that burst is the sole reason in the alert below.
  store->Touch(id, "10.0.0.5");
  for (int i = 0; i < 6; ++i) check->eval(*stores, "10.0.0.5", "connect", device(id, true));
  EXPECT_TRUE(anomalyAudits().empty());
  check->eval(*stores, "10.0.0.5", "connect", device(id, true));
  auto audits = anomalyAudits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Action, "anomaly.connect");
  EXPECT_EQ(audits[0].Detail, "Pixel [" + id + "] burst ip=10.0.0.5");
  EXPECT_EQ(audits[0].IP, "10.0.0.5");
  ASSERT_EQ(notices.size(), 1u);  // a trusted device's burst is a notice
  EXPECT_EQ(notices[0].first, "security");
  EXPECT_EQ(notices[0].second, "Review device activity · Pixel · 10.0.0.5 · burst");
  EXPECT_TRUE(approvals.empty());

  // Still a burst, but within 300 s of the last alert.
  clock.advance(200s);
  for (int i = 0; i < 8; ++i) check->eval(*stores, "10.0.0.5", "connect", device(id, true));
  EXPECT_EQ(anomalyAudits().size(), 1u);
  // 200 s + 101 s puts the clock 301 s after the first alert, just past the rest. Seven new
  // accesses exceed the limit of 6 by themselves, whether or not older ones still count.
  clock.advance(101s);
  for (int i = 0; i < 7; ++i) check->eval(*stores, "10.0.0.5", "connect", device(id, true));
  EXPECT_EQ(anomalyAudits().size(), 2u);
}

TEST_F(AnomalyTest, BurstThresholdSettingTable) {
  // Unset, zero, negative and non-numeric values all give the fallback 6, while blanks around a
  // number are ignored.
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, int64_t>>{
           {std::nullopt, 6}, {"0", 6}, {"x", 6}, {"-3", 6}, {" 9 ", 9}, {"2", 2}}) {
    setEnv("QUORVEL_BETA_ANOM_BURST", value);
    EXPECT_EQ(api::anomEnvInt("QUORVEL_BETA_ANOM_BURST", 6), want) << value.value_or("<unset>");
  }
}

TEST_F(AnomalyTest, FirstExecOfAnUntrustedDeviceAsksForApprovalOnce) {
  auto [id, tok] = addDevice("SM-S918B");
  check->eval(*stores, "192.0.2.1", "exec", device(id));
  ASSERT_EQ(approvals.size(), 1u);
  // This reference points into the vector, so it must not be used after another approval is
  // appended.
  const auto& e = approvals[0];
  EXPECT_EQ(e.Kind, "device");
  EXPECT_EQ(e.DeviceID, id);
  EXPECT_EQ(e.Risk, "high");
  EXPECT_EQ(e.ArgPreview, "first-exec");
  EXPECT_EQ(e.Tool, "device-access: " + identity::deviceDisplayName("SM-S918B"));
  EXPECT_EQ(e.Summary,
            "Device sign-in needs review: SM-S918B from 192.0.2.1 (first-exec). Approve if this is "
            "you — deny revokes the device.");
  EXPECT_TRUE(e.Session.empty());
  // The copy passed to eval is not what changes: the check writes the exec mark and the address to
  // the registry, which is why they outlive it.
  EXPECT_TRUE(store->Get(id)->ExecSeen);
  EXPECT_EQ(store->Get(id)->LastIP, "192.0.2.1");

  // After a restart the registry's record prevents a second flag.
  restart();
  check->eval(*stores, "192.0.2.1", "exec", device(id));
  EXPECT_EQ(approvals.size(), 1u);
  EXPECT_EQ(anomalyAudits().size(), 1u);
}

TEST_F(AnomalyTest, NewAddressByTrust) {
  auto [trusted, t1] = addDevice("tab", true);
  auto [plain, t2] = addDevice("phone");
  store->Touch(trusted, "10.0.0.1");
  store->Touch(plain, "10.0.0.1");

  // The same address change is sent for both devices, so trust alone decides between a mere audit
  // entry and an approval request.
  check->eval(*stores, "10.0.0.9", "connect", device(trusted, true));
  auto audits = anomalyAudits();
  ASSERT_EQ(audits.size(), 1u);  // audited only
  EXPECT_EQ(audits[0].Detail, "tab [" + trusted + "] new-ip ip=10.0.0.9");
  EXPECT_TRUE(approvals.empty());
  EXPECT_TRUE(notices.empty());

  check->eval(*stores, "10.0.0.9", "connect", device(plain));
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].Kind, "device");
  EXPECT_EQ(approvals[0].Risk, "high");
  EXPECT_EQ(approvals[0].ArgPreview, "new-ip");
  EXPECT_EQ(store->Get(plain)->LastIP, "10.0.0.9");
}

TEST_F(AnomalyTest, QuietHoursFromTheKnownAddressIsANotice) {
  setEnv("QUORVEL_BETA_QUIET_HOURS", "22-6");
  // Settings are read when the check is built, so the new quiet hours need a fresh one.
  restart();
  auto [id, tok] = addDevice("phone");
  store->Touch(id, "10.0.0.1");
  toLocalHour(23);
  check->eval(*stores, "10.0.0.1", "connect", device(id));
  EXPECT_TRUE(approvals.empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].second, "Review device activity · phone · 10.0.0.1 · off-hours");
  // Hour 12 lies outside 22-6, so the count of notices stays at 1.
  toLocalHour(12);
  check->eval(*stores, "10.0.0.1", "connect", device(id));
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(AnomalyTest, QuietHoursTable) {
  // The start hour is included and the end hour is not; a start above the end wraps past midnight,
  // so 22-6 covers 22 to 5. Equal ends or text that is not a range give no quiet hours.
  struct Case {
    const char* spec;
    std::vector<int> quiet;
  } cases[] = {
      {"22-6", {22, 23, 0, 1, 2, 3, 4, 5}},
      {"9-17", {9, 10, 11, 12, 13, 14, 15, 16}},
      {" 9 - 17 ", {9, 10, 11, 12, 13, 14, 15, 16}},
      {"9-9", {}},
      {"night", {}},
      {"7", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    for (int h = 0; h < 24; ++h) {
      // The clock is set in local time because quietHours judges the local hour, which keeps the
      // table independent of the machine's time zone.
      toLocalHour(h);
      bool want = std::find(c.quiet.begin(), c.quiet.end(), h) != c.quiet.end();
      EXPECT_EQ(api::quietHours(clock.now(), std::string(c.spec)), want) << c.spec << " hour " << h;
    }
  }
}

TEST_F(AnomalyTest, GracePeriodAndSwitchOffRecordNothing) {
  auto [id, tok] = addDevice("phone");
  store->Touch(id, "10.0.0.1");

  restart(30s);  // inside the 90 s grace period
  // An exec from an unknown address would raise an alert outside the grace period; here even the
  // registry stays as it was.
  check->eval(*stores, "10.0.0.2", "exec", device(id));
  EXPECT_EQ(store->Get(id)->LastIP, "10.0.0.1");
  EXPECT_FALSE(store->Get(id)->ExecSeen);
  // 30 s + 61 s makes 91 s since the start, one more than the grace period.
  clock.advance(61s);
  // Past the grace period now; six more accesses make no burst, since the
  // one inside the grace period was not counted.
  for (int i = 0; i < 6; ++i) check->eval(*stores, "10.0.0.1", "connect", device(id));
  EXPECT_TRUE(anomalyAudits().empty());

  setEnv("QUORVEL_BETA_ANOMALY", "off");
  restart();
  check->eval(*stores, "10.0.0.3", "exec", device(id));
  EXPECT_EQ(store->Get(id)->LastIP, "10.0.0.1");  // no Touch either
  EXPECT_TRUE(anomalyAudits().empty());
  EXPECT_TRUE(approvals.empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(AnomalyTest, GraceSettingCountsFromProcessStart) {
  setEnv("QUORVEL_BETA_ANOM_GRACE_S", "10");
  // 11 s is past the configured 10 s but well inside the default 90 s, so the approval shows that
  // the setting took effect.
  restart(11s);
  auto [id, tok] = addDevice("phone");
  store->Touch(id, "10.0.0.1");
  check->eval(*stores, "10.0.0.2", "connect", device(id));
  EXPECT_EQ(approvals.size(), 1u);
}

}  // namespace
