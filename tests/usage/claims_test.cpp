// A resumed Claude conversation copies its history into a new transcript:
// each message (message id + request id) counts once across all files, also
// through incremental scans, restarts and deletions.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "usage/key_table.hpp"
#include "usage/message_claims.hpp"
#include "usage/scanner.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_doc.hpp"
#include "usage_test_support.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace usage {
namespace {

using namespace usage_test;

constexpr const char* kOriginal = "11111111-1111-4111-8111-111111111111.jsonl";
constexpr const char* kResumed = "22222222-2222-4222-8222-222222222222.jsonl";
constexpr const char* kModel = "claude-sonnet-4-5-20250929";

std::string assistant(const std::string& id, const std::string& req, int64_t output) {
  return R"({"type":"assistant","timestamp":"2026-06-26T08:00:00.000Z","message":{"id":")" + id + R"(","model":")" +
         kModel + R"(","usage":{"input_tokens":1,"output_tokens":)" + std::to_string(output) + R"(}},"requestId":")" +
         req + "\"}\n";
}

struct Corpus {
  UsageHome h;
  std::string original = h.claude(std::string("-home-u-demo/") + kOriginal);
  std::string resumed = h.claude(std::string("-home-u-demo/") + kResumed);
  Corpus() {
    writeAll(original, readAll(fixture(std::string("resumed/") + kOriginal)));
    writeAll(resumed, readAll(fixture(std::string("resumed/") + kResumed)));
    setMTime(original, 1'782'300'000);
    setMTime(resumed, 1'782'400'000);
  }
  std::shared_ptr<const AggMap> cache() {
    std::lock_guard lk(usageState().mu);
    return usageState().cache;
  }
  // Every Claude record of the cache added up.
  struct Sum {
    int64_t responses = 0;
    tokAgg tokens;
  };
  Sum total() {
    Sum s;
    for (const auto& [path, a] : *cache()) {
      if (a->Provider != "claude") continue;
      s.responses += a->Responses;
      for (const auto& [m, t] : a->Models) s.tokens.add(t);
    }
    return s;
  }
  const fileAgg& at(const std::string& path) { return *cache()->at(path); }
};

// The five distinct messages of the fixture: msg_01 (written as two
// lines), msg_02 and msg_03 in the original, copied into the resumed file,
// which adds msg_04 and msg_05.
tokAgg fixtureTokens() {
  tokAgg t;
  t.Input = 10 + 4 + 2 + 6 + 3;
  t.Output = 200 + 300 + 150 + 400 + 100;
  t.CacheWrite = 5000 + 1000 + 2000;
  t.CacheRead = 5000 + 6000 + 6000 + 8000;
  return t;
}

TEST(ResumedConversation, EachMessageCountsOnceAcrossFiles) {
  Corpus c;
  rebuildUsage();
  Corpus::Sum s = c.total();
  EXPECT_EQ(s.responses, 5);
  EXPECT_EQ(s.tokens, fixtureTokens());
  // The original keeps its messages; the resumed file adds only its own.
  EXPECT_EQ(c.at(c.original).Responses, 3);
  EXPECT_EQ(c.at(c.resumed).Responses, 2);
  EXPECT_EQ(c.at(c.resumed).Duplicates, 3);

  // Appending resumes the scan. A copied message met again is still the
  // file's own repeat and counts nowhere.
  appendAll(c.resumed, assistant("msg_06", "req_06", 7) + assistant("msg_02", "req_02", 300));
  setMTime(c.resumed, 1'782'400'100);
  auto originalBefore = c.cache()->at(c.original);
  rebuildUsage();
  EXPECT_EQ(c.total().responses, 6);
  EXPECT_EQ(c.cache()->at(c.original), originalBefore);  // not read again
  EXPECT_EQ(c.at(c.resumed).Duplicates, 3);

  // A new process resumes from the saved claims, cache and watermarks; a
  // message appended to both files counts in one of them.
  resetUsageStateForTest();
  seedUsageCache();
  EXPECT_EQ(c.total().responses, 6);
  appendAll(c.original, assistant("msg_08", "req_08", 11));
  appendAll(c.resumed, assistant("msg_07", "req_07", 9) + assistant("msg_08", "req_08", 11));
  setMTime(c.original, 1'782'300'100);
  setMTime(c.resumed, 1'782'400'200);
  rebuildUsage();
  EXPECT_EQ(c.total().responses, 8);
  EXPECT_EQ(c.at(c.original).Duplicates + c.at(c.resumed).Duplicates, 4);

  // The original is deleted: the copy now counts the history it held.
  ASSERT_EQ(::unlink(c.original.c_str()), 0);
  rebuildUsage();
  EXPECT_EQ(c.total().responses, 8);
  EXPECT_EQ(c.at(c.resumed).Responses, 8);
  EXPECT_EQ(c.at(c.resumed).Duplicates, 0);
}

// A transcript older than one counted before turns up holding a message of
// it (here at the end of a long history, so the newer one's own scan is
// long over): the newer file, resumed from its resume point, is counted
// again from its first line, and the message counts once, in the older.
TEST(ResumedConversation, AnOlderFileFoundLaterTakesAMessageFromOneCountedBefore) {
  UsageHome h;
  const std::string older = h.claude("-home-u-demo/a.jsonl"), newer = h.claude("-home-u-demo/b.jsonl");
  writeAll(newer, assistant("msg_1", "req_1", 10) + assistant("msg_2", "req_2", 20));
  setMTime(newer, 1'782'400'000);
  rebuildUsage();
  auto responses = [&](const std::string& path) {
    std::lock_guard lk(usageState().mu);
    return usageState().cache->at(path)->Responses;
  };
  ASSERT_EQ(responses(newer), 2);

  const std::string filler =
      R"({"type":"user","message":{"role":"user","content":")" + std::string(4000, 'x') + "\"}}\n";
  std::string history;
  while (history.size() < (8u << 20)) history += filler;
  writeAll(older, history + assistant("msg_1", "req_1", 10));
  setMTime(older, 1'782'300'000);
  appendAll(newer, assistant("msg_3", "req_3", 30));
  setMTime(newer, 1'782'400'100);
  rebuildUsage();
  EXPECT_EQ(responses(older), 1);
  EXPECT_EQ(responses(newer), 2);
}

// The per-day tokens and costs the common community counter of Claude Code
// usage printed for this fixture (its offline prices).
// Scans claim their messages in batches: a history longer than a batch
// (copied whole into the resumed file, with a few messages of its own
// between and after) still counts each message once, in the older file.
TEST(ResumedConversation, ALongHistoryCountsOnceAcrossFiles) {
  UsageHome h;
  const std::string original = h.claude("p/a.jsonl"), resumed = h.claude("p/b.jsonl");
  std::string history, copy;
  for (int i = 0; i < 150; ++i) {
    history += assistant("m" + std::to_string(i), "r" + std::to_string(i), 1 + i);
    if (i % 40 == 39) copy += assistant("own" + std::to_string(i), "r", 1000);
  }
  writeAll(original, history);
  writeAll(resumed, history + copy + assistant("last", "r", 2000));
  setMTime(original, 1'782'300'000);
  setMTime(resumed, 1'782'400'000);
  rebuildUsage();
  std::shared_ptr<const AggMap> cache;
  {
    std::lock_guard lk(usageState().mu);
    cache = usageState().cache;
  }
  const fileAgg &a = *cache->at(original), &b = *cache->at(resumed);
  EXPECT_EQ(a.Responses, 150);
  EXPECT_EQ(a.Models.at(kModel).Output, 150 * 151 / 2);
  EXPECT_EQ(b.Responses, 4);
  EXPECT_EQ(b.Duplicates, 150);
  EXPECT_EQ(b.Models.at(kModel).Output, 3 * 1000 + 2000);
}

TEST(ResumedConversation, DailyTokensAndCostsMatchTheCommunityCounter) {
  Corpus c;
  rebuildUsage();
  auto doc = buildUsageDoc(30, "", false, c.cache().get(), loadPricing(defaultPricingJSON()),
                           util::fromUnixSeconds(1'782'468'000));  // 2026-06-26
  struct {
    const char* date;
    int64_t tokens;
    double usd;
  } want[] = {{"2026-06-24", 16 + 650 + 6000 + 11000, 0.035598}, {"2026-06-25", 9 + 500 + 2000 + 14000, 0.019227}};
  for (const auto& w : want) {
    bool found = false;
    for (const auto& d : doc["daily"]) {
      if (d["date"] != w.date) continue;
      found = true;
      EXPECT_EQ(d["totalTokens"].get<int64_t>(), w.tokens) << w.date;
      EXPECT_NEAR(d["totalListCostUsd"].get<double>(), w.usd, 1e-9) << w.date;
      EXPECT_TRUE(d["costKnown"].get<bool>()) << w.date;
    }
    EXPECT_TRUE(found) << w.date;
  }
}

TEST(ResumedConversation, ACacheCountedBeforeClaimsIsCountedAgain) {
  Corpus c;
  // What an earlier version saved: each file counted on its own, no claims.
  AggMap old;
  for (const auto& p : {c.original, c.resumed}) {
    old[p] = parseUsageFileIncremental("claude", p, mtimeNs(p), fileSize(p), nullptr).agg;
  }
  ASSERT_TRUE(persistUsageCache(old));
  seedUsageCache();
  EXPECT_EQ(c.total().responses, 8);  // the copied history twice
  rebuildUsage();
  EXPECT_EQ(c.total().responses, 5);
  EXPECT_EQ(c.total().tokens, fixtureTokens());
}

TEST(ResumedConversation, TheSavedCacheReadsBackAsWritten) {
  Corpus c;
  writeAll(c.h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl", readAll(fixture("codex_session.jsonl")));
  writeAll(c.h.claude("p/big.jsonl"), assistant("big", "r", 300'000));  // a tier part
  rebuildUsage();
  auto built = c.cache();
  resetUsageStateForTest();
  startUsageSeed();
  seedUsageCache();  // waits for the one started above
  auto seeded = c.cache();
  ASSERT_TRUE(seeded);
  ASSERT_EQ(seeded->size(), built->size());
  for (const auto& [path, a] : *built) EXPECT_EQ(*seeded->at(path), *a) << path;
  EXPECT_EQ(seeded->at(c.h.claude("p/big.jsonl"))->Models.at(kModel).TierOutput, 100'000);
}

TEST(MessageClaims, TheOlderFileKeepsAKeyAndTheOldestAreForgottenPastTheCap) {
  messageClaims c;
  const uint64_t a = messageClaims::keyOf("msg_1", "req_1");
  EXPECT_NE(a, messageClaims::keyOf("msg_1", "req_2"));
  EXPECT_NE(messageClaims::keyOf("ab", "c"), messageClaims::keyOf("a", "bc"));
  EXPECT_TRUE(c.claim(a, "/new", 20));
  EXPECT_TRUE(c.claim(a, "/new", 20));  // its own
  EXPECT_FALSE(c.claim(a, "/newer", 30));
  EXPECT_TRUE(c.takeRobbed().empty());
  // An older file takes it; the one that had it must be counted again.
  EXPECT_TRUE(c.claim(a, "/old", 10));
  EXPECT_EQ(c.takeRobbed(), std::vector<std::string>{"/new"});
  EXPECT_FALSE(c.claim(a, "/new", 20));
  EXPECT_TRUE(c.takeRobbed().empty());
  // Equal times: the path decides.
  const uint64_t b = messageClaims::keyOf("msg_2", "req_2");
  EXPECT_TRUE(c.claim(b, "/b", 5));
  EXPECT_TRUE(c.claim(b, "/a", 5));
  EXPECT_FALSE(c.claim(b, "/b", 5));
  c.takeRobbed();

  for (uint64_t k = 100; k < 110; ++k) EXPECT_TRUE(c.claim(k, "/y", 40));
  for (uint64_t k = 200; k < 205; ++k) EXPECT_TRUE(c.claim(k, "/z", 50));
  EXPECT_EQ(c.size(), 17u);
  EXPECT_EQ(c.release("/new"), 0u);  // nothing of it is left

  auto back = messageClaims::decode(c.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 17u);
  EXPECT_FALSE(back->claim(a, "/y", 40));
  EXPECT_TRUE(back->claim(a, "/oldest", 1));  // ranks came back too

  // Over the cap: the files that claimed longest ago go first.
  back->trim(10);
  EXPECT_LE(back->size(), 9u);
  EXPECT_EQ(back->release("/z"), 5u);
  EXPECT_EQ(back->release("/z"), 0u);

  for (const char* bad : {"", "{}", R"({"v":2,"files":{}})", R"({"v":1,"files":{"/a":"AAAAAAAAAAA="}})",
                          R"({"v":1,"files":{"/a":{"rank":1,"keys":"%%"}}})",
                          R"({"v":1,"files":{"/a":{"rank":1,"keys":"AAAA"}}})", R"({"v":1,"files":[]})"})
    EXPECT_FALSE(messageClaims::decode(bad)) << bad;
  auto clean = messageClaims::decode(R"({"v":1,"files":{"/a":{"rank":1,"keys":"AQAAAAAAAAA="}}})");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->size(), 1u);
  EXPECT_FALSE(clean->dirty());
}

// The claims' key table against a standard map through inserts, updates
// and erases that pack keys into long runs (and wrap them past the table's
// end) and grow the table: every key stays found with its value, and an
// erased one is gone.
TEST(MessageClaims, TheKeyTableFindsWhatAStandardMapDoes) {
  keyTable t;
  std::unordered_map<uint64_t, uint32_t> want;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> keys(1500);
  for (uint64_t& k : keys) k = rng();
  keys[0] = 0;  // any key, zero too
  for (int op = 0; op < 200'000; ++op) {
    const uint64_t k = keys[rng() % keys.size()];
    const auto v = uint32_t(rng() % 1000);
    switch (rng() % 3) {
      case 0: {
        auto [held, added] = t.emplace(k, v);
        auto [w, wantAdded] = want.emplace(k, v);
        ASSERT_EQ(added, wantAdded);
        ASSERT_EQ(*held, w->second);
        break;
      }
      case 1:
        if (uint32_t* held = t.find(k)) *held = want.at(k) = v;
        else ASSERT_FALSE(want.count(k));
        break;
      default: ASSERT_EQ(t.erase(k), want.erase(k) == 1);
    }
    if (op % 997 == 0) {
      ASSERT_EQ(t.size(), want.size());
      for (uint64_t key : keys) {
        const uint32_t* held = std::as_const(t).find(key);
        auto w = want.find(key);
        ASSERT_EQ(held != nullptr, w != want.end()) << op;
        if (held) { ASSERT_EQ(*held, w->second) << op; }
      }
    }
  }
}

// The claims of thousands of files are written in parts on several threads:
// one document, files in the order they last claimed, each with the keys it
// still holds; a file left with none is not written.
TEST(MessageClaims, ManyFilesAreWrittenAsOneDocumentInTheOrderTheyClaimed) {
  messageClaims c;
  std::map<std::string, std::vector<uint64_t>> held;  // what each file should still hold
  std::vector<std::string> order;
  for (int f = 0; f < 1500; ++f) {
    const std::string path = "/t/" + std::to_string(f) + (f % 7 ? "" : " \"quoted\"");
    for (uint64_t k = 0; k < 5; ++k) {
      const uint64_t key = uint64_t(f) * 16 + k;
      ASSERT_TRUE(c.claim(key, path, 1000 + f));
      held[path].push_back(key);
    }
    order.push_back(path);
  }
  // Older files take keys from newer ones: some newer ones lose a few, runs
  // of them (across any split of the list) lose all.
  auto take = [&](int f, uint64_t k) {
    const std::string& from = order[f];
    ASSERT_TRUE(c.claim(uint64_t(f) * 16 + k, "/older", 1));
    std::erase(held[from], uint64_t(f) * 16 + k);
    held["/older"].push_back(uint64_t(f) * 16 + k);
  };
  for (int f = 0; f < 1500; ++f) {
    if (f % 5 == 1) take(f, 2);
    if ((f >= 300 && f < 420) || f % 250 == 0 || f == 1499)
      for (uint64_t k = 0; k < 5; ++k)
        if (!(f % 5 == 1 && k == 2)) take(f, k);
  }
  order.push_back("/older");

  const std::string text = c.encode();
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc["v"], 1);
  std::vector<std::string> written;
  for (const auto& [path, entry] : doc["files"].items()) {
    written.push_back(path);
    const auto raw = util::base64Decode(entry["keys"].get<std::string>());
    ASSERT_TRUE(raw);
    std::vector<uint64_t> keys(raw->size() / 8);
    std::memcpy(keys.data(), raw->data(), raw->size());
    EXPECT_EQ(keys, held.at(path)) << path;
  }
  std::erase_if(order, [&](const std::string& p) { return held[p].empty(); });
  EXPECT_EQ(written, order);
  size_t entries = 0;  // a file written twice reads back as one
  for (size_t at = 0; (at = text.find("\"rank\":", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, order.size());
}

// A damaged claims file is set aside, never read as empty and then written
// over: the next scan rebuilds the claims.
TEST(MessageClaims, ADamagedFileIsMovedAside) {
  char tmpl[] = "/tmp/claims-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/usage_claims.json";
  writeAll(path, R"({"v":1,"files":{"/a":{"rank":1,"keys":"AAAA"}}})");
  EXPECT_FALSE(loadMessageClaims(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("usage_claims.json.corrupt-")) ++aside;
  EXPECT_EQ(aside, 1);
  writeAll(path, R"({"v":1,"files":{"/a":{"rank":1,"keys":"AQAAAAAAAAA="}}})");
  auto good = loadMessageClaims(path);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace usage
