/*
 * Checks how run-ledger events become run attributions, and how those runs become insight cards.
 * The tests write start, done and close events through the Ledger fixture, rebuild the runs with
 * buildRunAttribution and hand them to one card builder at a time; the join test instead calls
 * joinRunUsage on hand-made transcript aggregates. Time stands still at kNow and events are placed
 * in minutes before it, so a larger number is an earlier event. A vector from runs() is a
 * snapshot: events added later show up only after another call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session/run_ledger.hpp"
#include "usage/insights.hpp"
#include "usage_test_support.hpp"
#include "util/clock.hpp"
#include "util/ledger.hpp"
#include "util/timefmt.hpp"

namespace usage {
namespace {

using namespace usage_test;
using nlohmann::json;

const util::WallTime kNow = util::fromUnixSeconds(1'782'468'000);  // 2026-06-26T10:00:00Z

std::string at(int minutesAgo) { return util::rfc3339(kNow - std::chrono::minutes(minutesAgo)); }

// Members are built in this order and destroyed in reverse, so clock must stay above scoped, which
// is constructed from it.
struct Ledger {
  UsageHome home;
  util::FakeClock clock{kNow};
  util::ScopedClock scoped{clock};
  void add(json e) { util::appendJSONLSync(session::runLedgerPath(), e); }
  void start(const std::string& id, const std::string& model, int minutesAgo, json extra = json::object()) {
    json e = {
        {"ts", at(minutesAgo)}, {"event", "start"}, {"run_id", id}, {"harness_id", "claude-code"}, {"model", model}};
    // update overwrites keys that already exist, so extra can replace a default such as harness_id
    // as well as add cwd or role.
    e.update(extra);
    add(e);
  }
  void end(const std::string& id, const std::string& event, int minutesAgo, json extra = json::object()) {
    json e = {{"ts", at(minutesAgo)}, {"event", event}, {"run_id", id}};
    e.update(extra);
    add(e);
  }
  std::vector<runAttribution> runs() { return buildRunAttribution({}, kNow); }
};

TEST(RunAttribution, LedgerEntriesMakeOneRunEach) {
  Ledger l;
  l.end("r1", "done", 50);  // before its start: ignored
  l.start("r1", "claude-opus-4-8", 60, {{"cwd", "/w"}});
  // The later done at 57 replaces this close as the outcome and ends the run 60 - 57 = 3 minutes
  // after its start; the close at 40 then changes neither. Approval counts of 2 and 1 must give 2,
  // the larger, not the sum or the latest.
  l.end("r1", "close", 58, {{"outcome", "exited"}, {"approval_count_window", 2}});
  l.end("r1", "done", 57, {{"approval_count_window", 1}});
  l.end("r1", "close", 40, {{"outcome", "closed"}});
  // This is stored as a JSON string, not an object, and the entry after it has no run_id: neither
  // may add a run.
  l.add("not json");
  l.add(json{{"event", "start"}});
  auto runs = l.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Outcome, "done");
  EXPECT_EQ(runs[0].SessionID, "r1");
  EXPECT_EQ(runs[0].ApprovalCountWindow, 2);
  EXPECT_NEAR(runs[0].DurationMin, 3.0, 1e-9);
}

TEST(RunAttribution, JoinsTranscriptsByExactPathOrByFolderAndTime) {
  auto agg = [](const std::string& path, const std::string& cwd, int firstAgo, int lastAgo, int64_t in) {
    auto a = std::make_shared<fileAgg>();
    a->Path = path;
    a->Provider = "claude";
    a->Cwd = cwd;
    a->First = IsoTime::fromWall(kNow - std::chrono::minutes(firstAgo));
    a->Last = IsoTime::fromWall(kNow - std::chrono::minutes(lastAgo));
    a->Models["m"].Input = in;
    a->Models["m"].Output = 1;
    return std::shared_ptr<const fileAgg>(a);
  };
  // The input counts 1, 2 and 3 mark which transcript was joined. For a run in "/w" starting 60
  // minutes ago, the second is nearest at 61; the third starts at exactly 60 but lies in another
  // folder.
  std::vector<std::shared_ptr<const fileAgg>> aggs = {
      agg("/home/u/.claude/projects/p/A.jsonl", "/w", 100, 90, 1),
      agg("/home/u/.claude/projects/p/a.jsonl", "/w", 61, 50, 2),
      agg("/home/u/.claude/projects/p/b.jsonl", "/other", 60, 50, 3),
  };
  struct Case {
    const char* name;
    std::string transcript, cwd, harness;
    std::string attribution;
    int64_t in;
  };
  // The first case can join by path only: that transcript ended 30 minutes before the run began.
  // Its doubled slash must not prevent the match.
  const Case cases[] = {
      {"exact path", "/home/u/.claude/projects/p//A.jsonl", "/w", "claude-code", "transcript", 1},
      // Linux paths differ by case: no join to "A.jsonl" for "a.JSONL"; the
      // folder and the time pick the nearest transcript instead.
      {"case differs", "/home/u/.claude/projects/p/a.JSONL", "/w", "claude-code", "cwd-window", 2},
      {"no folder", "", "", "claude-code", "none", 0},
      {"other harness", "", "/w", "opencode", "none", 0},
  };
  for (const auto& c : cases) {
    runAttribution r;
    r.HarnessID = c.harness;
    r.transcript = c.transcript;
    r.cwd = c.cwd;
    r.start = IsoTime::fromWall(kNow - std::chrono::minutes(60));
    joinRunUsage(r, aggs, kNow);
    EXPECT_EQ(r.Attribution, c.attribution) << c.name;
    EXPECT_EQ(r.EstTokensIn, c.in) << c.name;
  }
  EXPECT_FALSE(samePath("/w/A", "/w/a"));
  // Outer blanks, "." steps, "x/.." pairs and a trailing slash are all removed before the
  // comparison; letter case is kept.
  EXPECT_TRUE(samePath(" /w/./x/../A/ ", "/w/A"));
  EXPECT_EQ(insightModelTier("gemini-2.5-pro"), 1);
  EXPECT_EQ(insightModelTier(" Claude-Opus-4-8 "), 2);
  EXPECT_EQ(insightModelTier("custom"), 0);
  EXPECT_EQ(insightPathHash8(""), "811c9dc5");
}

TEST(Insights, OpusRunsThatLookMechanical) {
  // Not more than 0.3 of the Opus runs mechanical: no card (0 of 3 here;
  // 1 of 3 is already more than 0.9).
  for (int mechanical : {0, 2}) {
    Ledger l;
    // Ending at 98 makes a run of 2 minutes, ending at 80 one of 20. Two mechanical runs of three
    // are a share of 0.67, above the 0.3 limit.
    for (int i = 0; i < 3; ++i) {
      std::string id = "o" + std::to_string(i);
      l.start(id, "claude-opus-4-8", 100);
      // A mechanical run: done within 5 minutes without approvals.
      l.end(id, "done", i < mechanical ? 98 : 80);
    }
    auto cards = insightOpusWasteCards(l.runs(), kNow);
    if (mechanical == 0) {
      EXPECT_TRUE(cards.empty());
      continue;
    }
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["body"],
              "2 of your 3 opus runs look mechanical \u2014 a cheaper driver (glm-5.2 / gemma) "
              "could take these");
    EXPECT_EQ(cards[0]["action"]["step_idx"], 1);
  }
}

TEST(Insights, FanOutYieldAndTheSixCardLimit) {
  Ledger l;
  // Fan-outs of four children with 2, 3 and (one open) done.
  auto fanout = [&](const std::string& parent, int done, bool open, int ago) {
    for (int i = 0; i < 4; ++i) {
      std::string id = parent + "-" + std::to_string(i);
      l.start(id, "m", ago, {{"role", "fanout"}, {"parent_run_id", parent}});
      if (open && i == 3) continue;
      if (i < done) l.end(id, "done", ago - 1);
      else l.end(id, "close", ago - 1, {{"outcome", "exited"}});
    }
  };
  // Half done (2 of 4) earns a card, 3 of 4 does not, and p-open gets none while one child has no
  // end event, although no child is done.
  fanout("p-two", 2, false, 200);
  fanout("p-three", 3, false, 150);
  fanout("p-open", 0, true, 100);
  fanout("p-zero", 0, false, 300);
  auto cards = insightFanoutYieldCards(l.runs(), kNow);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["id"], "fanout-yield-p-two");  // newest first
  EXPECT_EQ(cards[0]["body"], "fan-out yield 2/4 \u2014 consider single-harness for this task class");
  EXPECT_EQ(cards[1]["body"], "fan-out yield 0/4 \u2014 consider single-harness for this task class");

  // Five folders where a cheap run failed and a strong one took over.
  for (int f = 0; f < 5; ++f) {
    std::string cwd = "/work/Repo" + std::to_string(f);
    l.start("cheap" + std::to_string(f), "claude-haiku-4-5", 120, {{"cwd", cwd}});
    l.end("cheap" + std::to_string(f), "close", 110, {{"outcome", "closed"}});
    // Starts 98 minutes ago, 12 after the cheap run ended at 110; that gap is the "within 12 min"
    // of the card's body.
    l.start("strong" + std::to_string(f), "claude-sonnet-4-6", 110 - 12, {{"cwd", cwd}});
  }
  auto retry = insightRetryEscalateCards(l.runs(), kNow);
  ASSERT_EQ(retry.size(), 5u);
  EXPECT_EQ(retry[0]["title"], "Cheap-model retry escalated in Repo0");
  // The id uses the lower-cased folder name and the hash of the lower-cased path, while the title
  // keeps "Repo0" as written.
  EXPECT_EQ(retry[0]["id"], "retry-escalate-repo0-" + insightPathHash8("/work/repo0"));
  EXPECT_EQ(retry[0]["body"],
            "a claude-haiku-4-5 run closed and claude-sonnet-4-6 took over within 12 min \u2014 this task class "
            "seems to need the stronger model \u2014 consider planner recipe (plan-then-build)");
  json doc = json::parse(buildUsageInsights(kNow).dump());
  // Five retry cards and two fan-out cards make seven candidates; the limit of six leaves out
  // p-zero, the older fan-out.
  ASSERT_EQ(doc["cards"].size(), 6u);
  EXPECT_EQ(doc["cards"][5]["id"], "fanout-yield-p-two");
  EXPECT_EQ(doc["generated_at"], "2026-06-26T10:00:00Z");
  // Waits for idle before l goes out of scope and takes its home folder and fake clock with it.
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
}

TEST(Insights, StrongRunMustStartAtOrAfterTheCheapRunsEnd) {
  Ledger l;
  l.start("c", "gemma-3", 60, {{"cwd", "/r"}});
  l.end("c", "close", 30, {{"outcome", "exited"}});
  l.start("s", "claude-opus-4-8", 35, {{"cwd", "/r"}});  // 5 minutes before the end
  EXPECT_TRUE(insightRetryEscalateCards(l.runs(), kNow).empty());
  l.start("s2", "claude-opus-4-8", 30, {{"cwd", "/r"}});  // exactly at the end
  // s is still in the ledger and still too early, so the single card comes from s2, whose gap to
  // the cheap run's end is zero.
  EXPECT_EQ(insightRetryEscalateCards(l.runs(), kNow).size(), 1u);
}

}  // namespace
}  // namespace usage
