/*
 * Checks how quota files are parsed, chosen between and logged, and how the log yields a burn
 * rate, a projected exhaustion time and an HTTP answer. loadQuotas reads files below a temporary
 * state folder and appends a history line when a snapshot changes; the History tests write that
 * log directly and read it back through buildUsageHistory or handleUsageHistory. The clock is
 * frozen at kNowSeconds, which makes expiry and look-back exact. Quota state outlives a single
 * load, so the Quotas fixture resets it at both ends of a test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/recorder.hpp"
#include "usage/quota.hpp"
#include "usage/usage_history.hpp"
#include "usage_test_support.hpp"
#include "util/clock.hpp"
#include "util/ledger.hpp"
#include "util/timefmt.hpp"

namespace usage {
namespace {

using namespace usage_test;
using nlohmann::json;

constexpr int64_t kNowSeconds = 1'782'468'000;  // 2026-06-26T10:00:00Z

struct Quotas {
  TempDir dir;
  // state is derived from dir and passed on to xdg, so these three members must keep their order.
  std::string state = dir.path + "/state";
  env::ScopedOverride xdg{"XDG_STATE_HOME", state};
  env::ScopedOverride qdir{"QUORVEL_BETA_QUOTA_DIR", std::nullopt};
  util::FakeClock clock{util::fromUnixSeconds(kNowSeconds)};
  util::ScopedClock scoped{clock};
  Quotas() { resetQuotaStateForTest(); }
  // A destructor's body runs before the members are destroyed, so this reset still happens under
  // the temporary folder and the fake clock.
  ~Quotas() { resetQuotaStateForTest(); }
  std::string base() const { return state + "/tarvik"; }
  size_t historyLines() const {
    size_t n = 0;
    util::scanLedgerLines(quotaHistoryPath(), [&](std::string_view) { ++n; });
    return n;
  }
};

TEST(QuotaFiles, ParsingRules) {
  util::FakeClock clock{util::fromUnixSeconds(kNowSeconds)};
  util::ScopedClock scoped{clock};
  // The first window reset at 09:00, an hour before the frozen time, so it is expired. The second
  // stays although its percentage is null, and the third is dropped because it has neither a
  // window nor a label.
  auto q = parseQuotaFile(R"({"windows":[{"window":"5h","usedPercentage":12.5,"resetsAt":"2026-06-26T09:00:00Z"},)"
                          R"({"label":"extra","usedPercentage":null,"resetsAt":"soon"},{"usedPercentage":3}]})",
                          "claude");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Provider, "claude");  // from the file name
  ASSERT_EQ(q->Windows.size(), 2u);
  EXPECT_TRUE(q->Windows[0].Expired);
  EXPECT_FALSE(q->Windows[1].Expired);  // not RFC 3339: never expired
  EXPECT_FALSE(q->Windows[1].UsedPercentage);

  // The snake_case percentage wins when both spellings are present (42, not 7), the key
  // "seven_day" becomes the window "weekly", and the provider in the text wins over the name
  // passed in.
  auto rl = parseQuotaFile(
      R"({"provider":"codex","rate_limits":{"seven_day":{"used_percentage":42,"usedPercentage":7,"resets_at":"2026-06-01T00:00:00Z"}}})",
      "x");
  ASSERT_TRUE(rl);
  ASSERT_EQ(rl->Windows.size(), 1u);
  EXPECT_EQ(rl->Windows[0].Window, "weekly");
  EXPECT_EQ(rl->Windows[0].Label, "7-day");
  EXPECT_EQ(*rl->Windows[0].UsedPercentage, 42);
  EXPECT_TRUE(rl->Windows[0].Expired);
  EXPECT_EQ(quotaOutJSON(*rl).dump(),
            R"({"provider":"codex","subscription":false,"windows":[{"window":"weekly","label":"7-day",)"
            R"("usedPercentage":42.0,"resetsAt":"2026-06-01T00:00:00Z","expired":true}]})");

  EXPECT_FALSE(parseQuotaFile(R"({"plan":"max"})", "claude"));  // no window
  // Being self-hosted is enough to keep a file without windows, whereas a plan alone is not; its
  // windows are then written as null, not as an empty list.
  auto hosted = parseQuotaFile(R"({"selfHosted":true})", "ollama");
  ASSERT_TRUE(hosted);
  EXPECT_EQ(quotaOutJSON(*hosted)["windows"], nullptr);
  EXPECT_FALSE(parseQuotaFile("{broken", "claude"));
}

TEST(QuotaFiles, NewerFileWinsAndABrokenFileKeepsTheLastGoodSnapshot) {
  Quotas t;
  const std::string a = t.base() + "/quota_claude.json", b = t.base() + "/quota/quota_claude.json";
  writeAll(a, R"({"windows":[{"window":"5h","usedPercentage":10}]})");
  writeAll(b, R"({"windows":[{"window":"5h","usedPercentage":20}]})");
  setMTime(a, kNowSeconds - 10);
  setMTime(b, kNowSeconds - 20);
  auto q = loadQuotas();
  EXPECT_EQ(*q.at("claude").Windows[0].UsedPercentage, 10);
  setMTime(b, kNowSeconds - 5);
  EXPECT_EQ(*loadQuotas().at("claude").Windows[0].UsedPercentage, 20);

  // With both files unreadable the snapshot must come from the last good load, hence 20 from b and
  // not the 10 that a once held.
  writeAll(b, "{not json");
  writeAll(a, "{not json");
  auto kept = loadQuotas();
  ASSERT_TRUE(kept.count("claude"));
  EXPECT_EQ(*kept.at("claude").Windows[0].UsedPercentage, 20);
}

TEST(QuotaFiles, HistoryRecordsChangesOnly) {
  Quotas t;
  const std::string f = t.base() + "/quota_claude.json";
  writeAll(f, R"({"capturedAt":"a","windows":[{"window":"5h","usedPercentage":10}]})");
  loadQuotas();
  EXPECT_EQ(t.historyLines(), 1u);
  writeAll(f, R"({"capturedAt":"a","windows":[{"window":"5h","usedPercentage":10}]})");
  loadQuotas();
  EXPECT_EQ(t.historyLines(), 1u);  // identical content
  writeAll(f, R"({"capturedAt":"b","windows":[{"window":"5h","usedPercentage":10}]})");
  loadQuotas();
  EXPECT_EQ(t.historyLines(), 2u);  // same numbers, new capture time
}

// Writes history lines for "claude": (seconds after kNowSeconds - 10 h, 5h percentage).
void writeHistory(const std::vector<std::pair<int64_t, double>>& points, const char* window = "5h") {
  std::string text;
  for (auto [at, pct] : points) {
    // Offset 0 is 00:00Z on the 26th, ten hours before now, so 3600 is 01:00. The extra braces
    // around the window make "windows" an array holding one object.
    json line = {{"ts", util::rfc3339Nano(util::fromUnixSeconds(kNowSeconds - 36000 + at))},
                 {"provider", "claude"},
                 {"snapshot", {{"provider", "claude"}, {"windows", {{{"window", window}, {"usedPercentage", pct}}}}}}};
    text += line.dump() + "\n";
  }
  writeAll(quotaHistoryPath(), text);
}

TEST(History, BurnRateAndProjection) {
  Quotas t;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, double>> points;
    std::optional<double> burn;
    std::string exhaust;  // "" when not projected
  };
  // Steady: 10 to 30 in two hours is 10 per hour, and the remaining 70 take 7 hours from 02:00,
  // giving 09:00 even though that is already past. After a reset only the points since the drop
  // count: 5 to 15 in an hour, then 85 left from 03:00 takes 8.5 hours, giving 11:30. Points at
  // one time have no rate at all, while flat usage has a rate of 0; neither gets a projection, nor
  // does a rate too tiny to matter.
  const Case cases[] = {
      {"steady", {{0, 10}, {3600, 20}, {7200, 30}}, 10, "2026-06-26T09:00:00Z"},
      {"after a reset", {{0, 80}, {3600, 90}, {7200, 5}, {10800, 15}}, 10, "2026-06-26T11:30:00Z"},
      {"flat", {{0, 20}, {3600, 20}, {7200, 20}}, 0, ""},
      {"same time", {{0, 20}, {0, 30}}, std::nullopt, ""},
      {"tiny rate", {{0, 20}, {36000, 20.0000000000001}}, 1e-14 / 10, ""},
  };
  for (const auto& c : cases) {
    writeHistory(c.points);
    auto doc = buildUsageHistory("claude", 24, util::now());
    EXPECT_EQ(doc["entries"].size(), c.points.size()) << c.name;
    if (!c.burn) {
      EXPECT_FALSE(doc.contains("window")) << c.name;
      EXPECT_TRUE(doc["burn_pct_per_hour"].is_null()) << c.name;
      continue;
    }
    EXPECT_EQ(doc["window"], "5h") << c.name;
    EXPECT_NEAR(doc["burn_pct_per_hour"].get<double>(), *c.burn, 1e-9) << c.name;
    // The default makes an absent key equal to the empty text that stands for no projection.
    EXPECT_EQ(doc.value("projected_exhaust_ts", ""), c.exhaust) << c.name;
  }
}

TEST(History, WindowChoiceLookBackAndLimit) {
  Quotas t;
  writeHistory({{0, 10}, {3600, 20}}, "weekly");
  // With no "5h" points in the log, the window that is there gets used.
  EXPECT_EQ(buildUsageHistory("claude", 24, util::now())["window"], "weekly");
  EXPECT_EQ(buildUsageHistory("Claude", 24, util::now())["entries"].size(), 0u);  // exact provider
  EXPECT_EQ(buildUsageHistory("claude", 1, util::now())["entries"].size(), 0u);   // outside the look-back

  std::vector<std::pair<int64_t, double>> many;
  for (int i = 0; i < 600; ++i) many.push_back({i * 10, i / 10.0});
  writeHistory(many);
  auto doc = buildUsageHistory("claude", 24, util::now());
  ASSERT_EQ(doc["entries"].size(), 500u);
  // Of 600 points the newest 500 remain, so the first entry is number 100, at 100 * 10 = 1000
  // seconds.
  EXPECT_EQ(doc["entries"][0]["ts"], util::rfc3339Nano(util::fromUnixSeconds(kNowSeconds - 36000 + 1000)));
}

TEST(History, Route) {
  Quotas t;
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;
  };
  // "%20" decodes to a blank and counts as no provider. The POST names a valid provider, so its
  // 405 can come from the method alone.
  const Case cases[] = {
      {"GET", "/api/usage/history", 400, "provider required\n"},
      {"GET", "/api/usage/history?provider=%20", 400, "provider required\n"},
      {"POST", "/api/usage/history?provider=claude", 405, "method\n"},
  };
  for (const auto& c : cases) {
    net::ResponseRecorder w;
    net::Request r = net::makeRequest(c.method, c.target);
    handleUsageHistory(w, r);
    EXPECT_EQ(w.code(), c.code) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
  // Hours are held between 1 and 336 (14 days); text that is not a number falls back to 24.
  for (auto [q, hours] : {std::pair{"0", 1}, {"1000", 336}, {"x", 24}}) {
    net::ResponseRecorder w;
    net::Request r = net::makeRequest("GET", std::string("/api/usage/history?provider=claude&hours=") + q);
    handleUsageHistory(w, r);
    EXPECT_EQ(json::parse(w.body())["hours"], hours) << q;
  }
}

}  // namespace
}  // namespace usage
