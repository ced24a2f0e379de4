// Finding a Hermes session's conversation id through the fake "hermes"
// session list: the pick, the pause after a miss, one run at a time, and an
// answer that comes after the caller stopped waiting.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "fixtures/fakecli.hpp"
#include "runs/hermes_discovery.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;

// A Hermes id that began at `t` (UTC, the zone the tests run in).
std::string idAt(util::WallTime t, const std::string& hex) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S_", &tm);
  return buf + hex;
}

class HermesDiscovery : public ::testing::Test {
 protected:
  fakecli::FakeTools tools{{"hermes"}};
  util::FakeClock clock;
  util::ScopedClock use{clock};
  std::shared_ptr<session::Session> s = std::make_shared<session::Session>(sesstest::bornAt(clock.now()));

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    s->ID = "h1";
    s->record().update([&](session::RunInfo& rec) { rec.workspace = tools.home() + "/proj"; });
  }
  void TearDown() override {
    // No discovery may outlive the fake clock and the fake tools.
    EXPECT_TRUE(settled(s));
  }
  static bool settled(const std::shared_ptr<session::Session>& x) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (!x->harnessWatch().hermesDiscoveryBusy()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  size_t listRuns() {
    size_t n = 0;
    for (const auto& [kind, data] : tools.logOf("hermes")) n += kind == "argv";
    return n;
  }
  std::string recorded() { return s->harnessWatch().hermesSessionId(); }
};

TEST_F(HermesDiscovery, PicksTheConsolesSessionAndRecordsIt) {
  const std::string early = idAt(clock.now() - 11s, "aaaa"), ours = idAt(clock.now() + 5s, "bbbb"),
                    late = idAt(clock.now() + 181s, "cccc");
  tools.set("FAKECLI_HERMES_SESSIONS_LIST_OUT",
            "ID  Title\\n" + early + "  old\\n" + ours + "  fix it\\n" + late + "\\n");
  EXPECT_EQ(runs::hermesDiscoverSessionID(s), ours);
  EXPECT_EQ(recorded(), ours);
  ASSERT_EQ(listRuns(), 1u);
  EXPECT_EQ(tools.logOf("hermes")[0].second, "sessions list --source cli --limit 40 --workspace proj");
  // Known now: answered from the session, the list is not run again.
  EXPECT_EQ(runs::hermesDiscoverSessionID(s), ours);
  EXPECT_EQ(listRuns(), 1u);
}

TEST_F(HermesDiscovery, AMissPausesDiscoveryFor45Seconds) {
  tools.set("FAKECLI_HERMES_SESSIONS_LIST_EXIT", "1");
  EXPECT_EQ(runs::hermesDiscoverSessionID(s), "");
  EXPECT_EQ(listRuns(), 1u);
  clock.advance(44s);
  EXPECT_EQ(runs::hermesDiscoverSessionID(s), "");
  EXPECT_EQ(listRuns(), 1u) << "a second request within 45 s starts no command";
  clock.advance(2s);
  tools.set("FAKECLI_HERMES_SESSIONS_LIST_EXIT", "0");
  tools.set("FAKECLI_HERMES_SESSIONS_LIST_OUT", idAt(s->consoleBornAt() + 3s, "dddd"));
  EXPECT_EQ(runs::hermesDiscoverSessionID(s), idAt(s->consoleBornAt() + 3s, "dddd"));
  EXPECT_EQ(listRuns(), 2u);

  // Without a console start time nothing is run at all.
  auto bare = std::make_shared<session::Session>();
  EXPECT_EQ(runs::hermesDiscoverSessionID(bare), "");
  EXPECT_EQ(runs::hermesDiscoverSessionID(nullptr), "");
  EXPECT_EQ(listRuns(), 2u);
}

TEST_F(HermesDiscovery, OneAtATimeAndALateAnswerIsStillRecorded) {
  const std::string ours = idAt(clock.now() + 2s, "eeee");
  tools.set("FAKECLI_HERMES_SESSIONS_LIST_SLEEP", "1");
  tools.set("FAKECLI_HERMES_SESSIONS_LIST_OUT", ours);
  // A second session whose screen shows its id while the list runs.
  auto scanned = std::make_shared<session::Session>(sesstest::bornAt(clock.now()));
  scanned->ID = "h2";

  EXPECT_EQ(runs::hermesDiscoverSessionID(s, 50ms), "") << "the answer comes after the wait";
  EXPECT_EQ(runs::hermesDiscoverSessionID(s, 50ms), "") << "a discovery is running";
  EXPECT_EQ(runs::hermesDiscoverSessionID(scanned, 50ms), "");
  scanned->harnessWatch().setHermesSessionId("20270101_000000_ffff");
  ASSERT_TRUE(settled(s));
  ASSERT_TRUE(settled(scanned));
  EXPECT_EQ(recorded(), ours);
  EXPECT_EQ(listRuns(), 2u) << "one run per session";
  EXPECT_EQ(scanned->harnessWatch().hermesSessionId(), "20270101_000000_ffff") << "the screen's id is kept";
  EXPECT_EQ(scanned->harnessWatch().hermesDiscoveryMissAt(), util::WallTime{});
}

}  // namespace
