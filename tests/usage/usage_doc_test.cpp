#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/gzip.hpp"
#include "net/recorder.hpp"
#include "usage/first_doc.hpp"
#include "usage/usage_doc.hpp"
#include "usage_test_support.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace usage {
namespace {

using namespace usage_test;
using nlohmann::json;
using nlohmann::ordered_json;

const util::WallTime kDocNow = util::fromUnixSeconds(1'782'468'000);  // 2026-06-26T10:00:00Z

struct Doc {
  TempDir dir;
  env::ScopedOverride xdg{"XDG_STATE_HOME", dir.path + "/state"};
  env::ScopedOverride qdir{"QUORVEL_BETA_QUOTA_DIR", dir.path + "/quota"};
  util::FakeClock clock{kDocNow};
  util::ScopedClock scoped{clock};
  AggMap cache;
  pricingTable prices = loadPricing(defaultPricingJSON());
  Doc() { resetQuotaStateForTest(); }
  ~Doc() { resetQuotaStateForTest(); }

  fileAgg& add(const std::string& provider, const std::string& id, const std::string& day, const std::string& model,
               tokAgg t) {
    auto a = std::make_shared<fileAgg>();
    a->Path = "/t/" + id;
    a->Provider = provider;
    a->SessionID = id;
    a->CostKnown = provider != "gemini";
    a->Responses = 1;
    a->MainResp = provider == "claude";
    a->ModelResp[model] = 1;
    a->Models[model] = t;
    a->Daily[day][model] = t;
    a->First = a->Last = parseISO(day + "T12:00:00Z");
    a->Model = model;
    fileAgg& ref = *a;
    cache[a->Path] = a;
    return ref;
  }
  json build(int days = 30, std::string_view filter = "") {
    return json::parse(buildUsageDoc(days, filter, false, &cache, prices, kDocNow).dump());
  }
};

tokAgg claudeTok(int64_t in, int64_t out) {
  tokAgg t;
  t.Input = in;
  t.Output = out;
  return t;
}

// Session rows write their times as the clock's formatter does; a row
// without one writes none.
TEST(UsageDoc, SessionTimesAsTheClockWritesThem) {
  IsoTime t;
  t.set = true;
  t.ns = 1'735'689'599'999'999'999;
  EXPECT_EQ(tstr(t), "2024-12-31T23:59:59Z");
  EXPECT_EQ(tstr(IsoTime{}), "");
}

TEST(UsageDoc, WindowTotalsPartialPricesAndWarnings) {
  Doc d;
  d.add("claude", "s1", "2026-06-25", "claude-sonnet-4-6", claudeTok(1'000'000, 0));
  d.add("claude", "s2", "2026-06-20", "claude-next-9", claudeTok(10, 10));     // no price
  d.add("claude", "old", "2026-05-17", "claude-sonnet-4-6", claudeTok(5, 5));  // 40 days ago
  json doc = d.build();
  EXPECT_FALSE(doc["building"]);
  EXPECT_EQ(doc["sessionsTotal"], 3);
  EXPECT_EQ(doc["sessions"].size(), 3u);
  ASSERT_EQ(doc["providers"].size(), 1u);
  const json& p = doc["providers"][0];
  EXPECT_EQ(p["displayName"], "Claude Code");
  EXPECT_EQ(p["brandColor"], "#cc785c");
  EXPECT_EQ(p["billing"], "subscription");
  EXPECT_EQ(p["sessions"], 3);
  EXPECT_EQ(p["tokens"], 1'000'020);  // the 40-day-old session adds nothing
  EXPECT_FALSE(p["costKnown"]);
  EXPECT_EQ(p["costNote"], "partial \u2014 excludes sessions with no priced model");
  EXPECT_DOUBLE_EQ(p["listCostUsd"].get<double>(), 3.0);
  EXPECT_EQ(p["models"].size(), 2u);
  EXPECT_EQ(p["models"][0]["model"], "claude-next-9");
  EXPECT_TRUE(p["models"][0]["listCostUsd"].is_null());
  EXPECT_EQ(p["models"][1]["priceModel"], "claude-sonnet-4-6");
  EXPECT_EQ(p["models"][1]["responses"], 2);  // every session counts, whatever its date
  const json& t = doc["totals"];
  EXPECT_EQ(t["responses"], 3);
  EXPECT_FALSE(t["costReliable"]);
  EXPECT_EQ(t["providersWithUnknownCost"], json::array({"claude"}));
  EXPECT_EQ(doc["warnings"].size(), 1u);
  EXPECT_EQ(doc["dataRange"]["first"], "2026-05-17T12:00:00Z");

  ASSERT_EQ(doc["daily"].size(), 30u);
  EXPECT_EQ(doc["daily"].back()["date"], "2026-06-26");
  EXPECT_TRUE(doc["daily"].back()["byProvider"].empty());
  const json& day = doc["daily"][28];
  EXPECT_EQ(day["date"], "2026-06-25");
  EXPECT_DOUBLE_EQ(day["byProvider"]["claude"]["listCostUsd"].get<double>(), 3.0);
  EXPECT_TRUE(day["costKnown"]);
  // The day of the unpriced model: its sum is a number that says it is not
  // the whole cost, and so does the grand total.
  const json& partial = doc["daily"][23];
  EXPECT_EQ(partial["date"], "2026-06-20");
  EXPECT_TRUE(partial["byProvider"]["claude"]["listCostUsd"].is_null());
  EXPECT_DOUBLE_EQ(partial["totalListCostUsd"].get<double>(), 0.0);
  EXPECT_FALSE(partial["costKnown"]);
  EXPECT_TRUE(doc["daily"].back()["costKnown"]);  // nothing that day
  EXPECT_DOUBLE_EQ(t["listCostUsd"].get<double>(), 3.0);
  EXPECT_FALSE(t["costKnown"]);
}

TEST(UsageDoc, TotalsOfPricedUsageAreKnownAndHermesTokensMakeThemPartial) {
  Doc d;
  d.add("claude", "s1", "2026-06-25", "claude-sonnet-4-5-20250929", claudeTok(1'000'000, 0));
  json doc = d.build();
  EXPECT_TRUE(doc["totals"]["costKnown"]);
  EXPECT_TRUE(doc["totals"]["costReliable"]);
  EXPECT_TRUE(doc["daily"][28]["costKnown"]);
  EXPECT_DOUBLE_EQ(doc["daily"][28]["totalListCostUsd"].get<double>(), 3.0);
  // Tokens that only Hermes reports have no price: the grand total says so.
  writeAll(d.dir.path + "/quota/quota_glm.json",
           R"({"windows":[{"window":"5h","usedPercentage":1}],"hermesDaily":{"2026-06-26":{"glm-4.6":{"input":7}}}})");
  resetQuotaStateForTest();
  doc = d.build();
  EXPECT_FALSE(doc["totals"]["costKnown"]);
  EXPECT_DOUBLE_EQ(doc["totals"]["listCostUsd"].get<double>(), 3.0);
}

TEST(UsageDoc, GeminiWarningOnlyWithTokensInTheWindow) {
  for (bool inWindow : {true, false}) {
    Doc d;
    tokAgg g;
    g.OutputGen = 50;
    d.add("gemini", "g", inWindow ? "2026-06-24" : "2026-01-01", "gemini-2.5-pro", g);
    json doc = d.build();
    const json& p = doc["providers"][0];
    EXPECT_EQ(p["costKnown"], !inWindow);
    EXPECT_EQ(p.contains("costNote"), inWindow);
    EXPECT_EQ(doc["warnings"].size(), inWindow ? 1u : 0u);
    if (inWindow) {
      EXPECT_EQ(p["costNote"], "prompt/total tokens not reliably local; cost unknown");
      EXPECT_TRUE(p["listCostUsd"].is_null());
    }
  }
}

TEST(UsageDoc, NewestThreeHundredSessionsQuotaRowsAndHermes) {
  Doc d;
  for (int i = 0; i < 350; ++i)
    d.add("codex", "c" + std::to_string(1000 + i), util::utcDay(kDocNow - std::chrono::hours(i)), "gpt-5.5", {});
  writeAll(d.dir.path + "/quota/quota_grok.json",
           R"({"displayName":"Grok Heavy","windows":[{"window":"5h","usedPercentage":5}],)"
           R"("hermesDaily":{"2026-06-26":{"glm-4.6":{"input":7,"output":3,"sessions":2},"mystery":{"input":9}}}})");
  json doc = d.build(7, "codex");
  EXPECT_EQ(doc["sessionsTotal"], 350);
  ASSERT_EQ(doc["sessions"].size(), 300u);
  EXPECT_EQ(doc["sessions"][0]["id"], "c1000");  // newest first
  std::map<std::string, json> rows;
  for (const auto& r : doc["providers"]) rows[r["provider"]] = r;
  ASSERT_TRUE(rows.count("grok"));
  EXPECT_EQ(rows["grok"]["displayName"], "Grok Heavy");
  EXPECT_EQ(rows["grok"]["sessions"], 0);
  EXPECT_EQ(rows["grok"]["rateLimits"]["windows"][0]["usedPercentage"], 5.0);
  ASSERT_TRUE(rows.count("glm"));
  EXPECT_EQ(rows["glm"]["tokens"], 10);
  EXPECT_EQ(rows["glm"]["sessions"], 2);
  EXPECT_EQ(rows["glm"]["brandColor"], "#3b82f6");
  EXPECT_EQ(rows["glm"]["models"].size(), 1u);
  EXPECT_EQ(rows.size(), 3u);  // "mystery" names no Hermes provider
}

// Newest "last" first by whole seconds, rows of the same second in cache
// order, rows without a time at the end.
TEST(UsageDoc, SessionRowsNewestFirstTiesInCacheOrderUndatedLast) {
  Doc d;
  const int n = 250;
  for (int i = 0; i < n; ++i) {
    fileAgg& a = d.add("codex", "c" + std::to_string(1000 + i), "2026-06-20", "gpt-5.5", {});
    if (i < 2) {
      a.First = a.Last = IsoTime{};
      continue;
    }
    int sec = i * 37 % 100;
    char t[40];
    std::snprintf(t, sizeof t, "2026-06-20T00:%02d:%02d.%dZ", sec / 60, sec % 60, i % 10);
    a.Last = parseISO(t);
  }
  std::vector<std::string> want;
  for (int sec = 99; sec >= 0; --sec)
    for (int i = 2; i < n; ++i)
      if (i * 37 % 100 == sec) want.push_back("c" + std::to_string(1000 + i));
  want.push_back("c1000");
  want.push_back("c1001");
  std::vector<std::string> got;
  json doc = d.build(30, "codex");
  for (const auto& row : doc["sessions"]) got.push_back(row["id"]);
  EXPECT_EQ(got, want);
}

// After a restart the saved cache answers the first request at once (not
// "building"), and that request starts the refresh, which then shows what
// changed while the agent was down.
TEST(UsageDoc, AfterARestartTheSavedCacheAnswersAndIsRefreshed) {
  UsageHome h;
  writeAll(h.claude("p/s.jsonl"), readAll(fixture("claude_session.jsonl")));
  const std::string codex = h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl";
  rebuildUsage();
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
  resetUsageStateForTest();
  writeAll(codex, readAll(fixture("codex_session.jsonl")));
  startUsageSeed();
  ordered_json first = scanUsage(30, "");
  EXPECT_FALSE(first["building"]);
  EXPECT_EQ(first["sessionsTotal"], 1);
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
  {
    std::lock_guard lk(usageState().mu);
    EXPECT_TRUE(usageState().lastBuild.has_value());
  }
  EXPECT_EQ(scanUsage(30, "")["sessionsTotal"], 2);
}

// The seed adds up the default document's sums while it reads the saved
// cache; the first request takes them only while they are what it would add
// up itself: the same cache, price table, window, days and providers.
TEST(UsageDoc, TheSeedsSumsAnswerOnlyWhileTheyStillHold) {
  UsageHome h;
  util::FakeClock clock{util::fromUnixSeconds(1'782'518'399)};  // 2026-06-26T23:59:59Z
  util::ScopedClock scoped{clock};
  auto record = [](const std::string& provider, const std::string& day, const std::string& model, int64_t in) {
    auto a = std::make_shared<fileAgg>();
    a->Path = "/t/" + provider + day;
    a->Provider = provider;
    a->SessionID = provider + day;
    a->CostKnown = provider != "gemini";
    a->Responses = 2;
    a->ModelResp[model] = 2;
    tokAgg t;
    t.Input = in;
    t.Output = in / 2;
    t.Total = in + in / 2;
    a->Models[model] = t;
    a->Daily[day][model] = t;
    a->First = a->Last = parseISO(day + "T12:00:00Z");
    return std::shared_ptr<const fileAgg>(a);
  };
  AggMap saved;
  // 2026-05-27 is the first day of the window until midnight, then not.
  const std::tuple<const char*, const char*, const char*, int> rows[] = {
      {"claude", "2026-05-27", "claude-sonnet-4-6", 1000},
      {"claude", "2026-06-20", "claude-opus-4-8", 50},
      {"codex", "2026-06-26", "gpt-5.5-codex", 70},
      {"gemini", "2026-05-27", "gemini-2.5-pro", 9},
  };
  for (const auto& [provider, day, model, in] : rows) {
    auto a = record(provider, day, model, in);
    saved[a->Path] = a;
  }
  auto current = [] {
    UsageState& s = usageState();
    std::lock_guard lk(s.mu);
    s.lastBuild = util::now();  // no refresh starts meanwhile
    return std::pair{s.cache, s.pricing.table};
  };
  // What a request must answer: the document built from the cache at hand,
  // as the reply's body (a kept encoding, or the seed's, only while it holds)
  // and as the document.
  auto expectBuilt = [&](int days, std::string_view provider, const std::string& why) {
    std::string got = usageBody(days, provider, false);
    std::string doc = scanUsage(days, provider).dump();
    auto [cache, prices] = current();
    ASSERT_TRUE(cache);
    const auto want = buildUsageDoc(days, provider, false, cache.get(), prices, util::now());
    EXPECT_EQ(got, util::jsonEncode(want) + "\n") << why;
    EXPECT_EQ(doc, want.dump()) << why;
    std::string inflated;
    ASSERT_TRUE(net::gzipDecompress(usageBody(days, provider, true), inflated)) << why;
    EXPECT_EQ(inflated, got) << why;
  };
  auto restart = [&](const std::string& text) {
    resetUsageStateForTest();
    writeAll(usageCachePath(), text);
    seedUsageCache();
    current();
  };

  restart(encodeUsageCache(saved));
  EXPECT_FALSE(firstDocOffered());  // the seed encoded the default document with them
  expectBuilt(7, "", "other days");
  expectBuilt(30, "codex", "one provider");
  expectBuilt(30, "", "the seed's");

  restart(encodeUsageCache(saved));
  clock.advance(std::chrono::seconds(2));  // the window moved on a day
  expectBuilt(30, "", "a day later");
  EXPECT_FALSE(firstDocOffered());

  restart(encodeUsageCache(saved));
  AggMap changed = saved;
  changed.erase("/t/codex2026-06-26");
  const auto held = current().first;  // as a running rebuild may still hold it
  {
    std::lock_guard lk(usageState().mu);
    usageState().cache = std::make_shared<const AggMap>(changed);
  }
  expectBuilt(30, "", "another cache");
  EXPECT_FALSE(firstDocOffered());

  restart(encodeUsageCache(saved));
  std::string prices = defaultPricingJSON();
  prices.replace(prices.find("claude-sonnet-4-6"), 17, "claude-sonnet-4-X");
  writeAll(usagePricingPath(), prices);
  expectBuilt(30, "", "another price table");
  EXPECT_FALSE(firstDocOffered());

  // A file not in the cache's order gets no sums; its document is the same.
  std::string text = encodeUsageCache(saved);
  const size_t second = text.find(",\"/t/claude2026-06-20\"");
  ASSERT_NE(second, std::string::npos);
  restart("{" + text.substr(second + 1, text.size() - second - 2) + "," + text.substr(1, second - 1) + "}");
  EXPECT_FALSE(firstDocOffered());
  expectBuilt(30, "", "out of order");

  // A quota file that changes is in the next answer, though nothing else did.
  resetQuotaStateForTest();
  env::ScopedOverride quotaDir{"QUORVEL_BETA_QUOTA_DIR", h.dir.path + "/quota"};
  expectBuilt(30, "", "before a quota file");
  writeAll(h.dir.path + "/quota/quota_grok.json", R"({"windows":[{"window":"5h","usedPercentage":5}]})");
  expectBuilt(30, "", "a quota file appeared");
  EXPECT_NE(usageBody(30, "", false).find("\"rateLimits\""), std::string::npos);
  resetQuotaStateForTest();
}

TEST(UsageDoc, RouteBuildsFirstThenAnswersFromTheCache) {
  UsageHome h;
  writeAll(h.claude("p/s.jsonl"), readAll(fixture("claude_session.jsonl")));
  writeAll(h.state + "/tarvik/pricing.json", "{not json");
  auto get = [](const std::string& target) {
    net::ResponseRecorder w;
    net::Request r = net::makeRequest("GET", target);
    handleUsage(w, r);
    return w;
  };
  auto first = get("/api/usage?days=0");
  json doc = json::parse(first.body());
  EXPECT_TRUE(doc["building"]);
  EXPECT_EQ(doc["days"], 1);
  EXPECT_TRUE(doc["sessions"].empty());
  EXPECT_TRUE(doc["pricing"].is_null());  // the price file is not JSON
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
  json ready = json::parse(get("/api/usage?days=1000").body());
  EXPECT_FALSE(ready["building"]);
  EXPECT_EQ(ready["days"], 365);
  EXPECT_EQ(ready["sessionsTotal"], 1);
  EXPECT_EQ(json::parse(get("/api/usage?days=abc").body())["days"], 30);
  net::ResponseRecorder w;
  net::Request post = net::makeRequest("POST", "/api/usage");
  handleUsage(w, post);
  EXPECT_EQ(w.code(), 405);
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace usage
