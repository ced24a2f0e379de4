#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "usage/scanner.hpp"
#include "usage/usage_cache.hpp"
#include "usage/usage_cache_file.hpp"
#include "usage_test_support.hpp"
#include "util/clock.hpp"

namespace usage {
namespace {

using namespace usage_test;

std::string claudeLine(const std::string& id, int64_t input, const std::string& ts = "2026-06-26T10:00:00Z") {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":")" + id +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":1}}})" + "\n";
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += claudeLine("msg_" + std::to_string(i), 100 + i);
  return s;
}

IncrementalResult scan(const std::string& path, const usageWatermark* old) {
  return parseUsageFileIncremental("claude", path, mtimeNs(path), fileSize(path), old);
}

fileAgg fullScan(const std::string& path) { return *scan(path, nullptr).agg; }

TEST(Incremental, AppendThenResumeEqualsAFullScanOfTheGrownFile) {
  TempDir d;
  const std::string path = d / "s.jsonl";
  // The last line is unfinished when the first scan runs.
  const std::string partial = claudeLine("msg_late", 5);
  writeAll(path, lines(0, 50) + partial.substr(0, 30));
  setMTime(path, 1'800'000'000);
  IncrementalResult first = scan(path, nullptr);
  ASSERT_TRUE(first.wm);
  EXPECT_FALSE(first.resumed);

  appendAll(path, partial.substr(30) + lines(50, 60));
  setMTime(path, 1'800'000'100);
  IncrementalResult resumed = scan(path, first.wm.get());
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(*resumed.agg, fullScan(path));
  EXPECT_EQ(resumed.agg->Responses, 61);
  // Only the checked tail and the unfinished line were read again.
  const usageWatermark& w = *first.wm;
  EXPECT_LT(w.TailN + (w.Size - w.Offset), 1024);
}

TEST(Incremental, AResumedScanDoesNotReadTheOldBytes) {
  TempDir d;
  const std::string path = d / "s.jsonl";
  writeAll(path, lines(0, 50));
  IncrementalResult first = scan(path, nullptr);
  // Rewrite the first line in place (same length, other count): outside the
  // checked tail, so only a re-read could notice it.
  std::string text = readAll(path);
  text.replace(text.find("\"input_tokens\":100"), 18, "\"input_tokens\":999");
  writeAll(path, text + lines(50, 51));
  setMTime(path, 1'900'000'000);
  IncrementalResult resumed = scan(path, first.wm.get());
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(resumed.agg->Models.at("claude-sonnet-4-6").Input, first.agg->Models.at("claude-sonnet-4-6").Input + 150);
}

TEST(Incremental, ChangedOrUngrownFilesAreScannedInFull) {
  TempDir d;
  const std::string path = d / "s.jsonl";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"same size, new time",
       [&] {
         std::string t = readAll(path);
         t.replace(t.find("msg_0"), 5, "msg_X");
         writeAll(path, t);
         setMTime(path, 1'900'000'000);
       }},
      {"changed tail",
       [&] {
         std::string t = readAll(path);
         size_t at = t.rfind("\"input_tokens\":1");
         t.replace(at, 17, "\"input_tokens\":2");
         writeAll(path, t + lines(100, 101));
       }},
      {"changed unfinished line",
       [&] {
         std::string t = readAll(path);
         t.back() = t.back() == 'a' ? 'b' : 'a';
         writeAll(path, t + lines(100, 101));
       }},
  };
  for (const auto& c : cases) {
    writeAll(path, lines(0, 20) + "{\"type\":\"user\",\"x\":\"a");
    setMTime(path, 1'800'000'000);
    IncrementalResult first = scan(path, nullptr);
    c.change();
    IncrementalResult again = scan(path, first.wm.get());
    EXPECT_FALSE(again.resumed) << c.name;
    EXPECT_EQ(*again.agg, fullScan(path)) << c.name;
  }
}

TEST(Watermarks, StateSurvivesTheFileVerbatimSoAResumeStillPasses) {
  UsageHome h;
  const std::string path = h.dir / "s.jsonl";
  // "<" and "&" are written escaped; any re-encoding of the state would
  // change its bytes and so its hash.
  writeAll(path, lines(0, 10) +
                     R"({"type":"assistant","cwd":"/w/<a&b>","message":{"id":"q","model":"m<1>","usage":{}}})"
                     "\n");
  IncrementalResult first = scan(path, nullptr);
  ASSERT_TRUE(first.wm);
  ASSERT_NE(first.wm->State.find("\\u003c"), std::string::npos);
  WatermarkMap m{{path, first.wm}};
  ASSERT_TRUE(persistUsageWatermarks(m));
  WatermarkMap back = loadUsageWatermarks(usageWatermarksPath());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at(path)->State, first.wm->State);
  appendAll(path, lines(10, 11));
  EXPECT_TRUE(scan(path, back.at(path).get()).resumed);
}

TEST(Watermarks, FilesThatDoNotDecodeGiveNoWatermarks) {
  TempDir d;
  struct Case {
    const char* text;
    size_t entries;
  };
  const Case cases[] = {
      {R"({"v":1,"files":{"/a":{"provider":"claude","size":3,"state":{"agg":{}}},"/b":null}})", 1},
      {R"({"v":2,"files":{"/a":{"provider":"claude"}}})", 0},
      {R"({"v":1})", 0},
      {R"({"v":1,"files":{"/a":{"size":"big"}}})", 0},
      {"{broken", 0},
  };
  for (const auto& c : cases) {
    writeAll(d / "w.json", c.text);
    EXPECT_EQ(loadUsageWatermarks(d / "w.json").size(), c.entries) << c.text;
  }
  EXPECT_TRUE(loadUsageWatermarks(d / "missing.json").empty());
}

TEST(UsageHome, FirstNonEmptyEntryElseHome) {
  env::ScopedOverride home("HOME", "/home/someone");
  {
    env::ScopedOverride r("QUORVEL_BETA_USAGE_ROOTS", " ; /data/one , /data/two");
    EXPECT_EQ(usageHome(), "/data/one");
    auto roots = usageRoots();
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0].dir, "/data/one/.claude/projects");
    EXPECT_EQ(roots[1].dir, "/data/one/.codex/sessions");
    EXPECT_EQ(roots[2].dir, "/data/one/.gemini/tmp");
    EXPECT_TRUE(roots[2].match("session-1.jsonl", "/data/one/.gemini/tmp/h/chats/session-1.jsonl"));
    EXPECT_FALSE(roots[2].match("session-1.jsonl", "/data/one/.gemini/tmp/h/session-1.jsonl"));
    EXPECT_FALSE(roots[2].match("other.jsonl", "/data/one/.gemini/tmp/h/chats/other.jsonl"));
  }
  env::ScopedOverride r("QUORVEL_BETA_USAGE_ROOTS", std::nullopt);
  EXPECT_EQ(usageHome(), "/home/someone");
  env::ScopedOverride none("HOME", std::nullopt);
  EXPECT_TRUE(usageRoots().empty());
}

std::shared_ptr<const AggMap> cacheNow() {
  std::lock_guard lk(usageState().mu);
  return usageState().cache;
}

TEST(Rebuild, LinksCountOnlyWhenTheyStayInsideTheRoots) {
  UsageHome h;
  writeAll(h.claude("p1/a.jsonl"), lines(0, 2));
  writeAll(h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl", readAll(fixture("codex_session.jsonl")));
  const std::string outside = h.dir.path + "/elsewhere/secret.jsonl";
  writeAll(outside, lines(0, 5));
  ASSERT_EQ(::symlink(outside.c_str(), h.claude("p1/out.jsonl").c_str()), 0);
  // A relative link that climbs out of the root.
  ASSERT_EQ(::symlink("../../../../elsewhere/secret.jsonl", h.claude("p1/rel-out.jsonl").c_str()), 0);
  // A link from one root to another, and one inside its own root, count.
  ASSERT_EQ(::symlink(h.claude("p1/a.jsonl").c_str(), h.claude("p1/same.jsonl").c_str()), 0);
  ASSERT_EQ(
      ::symlink((h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl").c_str(), h.claude("p1/cross.jsonl").c_str()),
      0);
  ASSERT_EQ(::symlink((h.dir.path + "/missing.jsonl").c_str(), h.claude("p1/dangling.jsonl").c_str()), 0);

  rebuildUsage();
  auto cache = cacheNow();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->count(h.claude("p1/out.jsonl")));
  EXPECT_FALSE(cache->count(h.claude("p1/rel-out.jsonl")));
  EXPECT_FALSE(cache->count(h.claude("p1/dangling.jsonl")));
  EXPECT_TRUE(cache->count(h.claude("p1/same.jsonl")));
  EXPECT_TRUE(cache->count(h.claude("p1/cross.jsonl")));
  for (const auto& [path, a] : *cache) EXPECT_EQ(a->Label.find("secret"), std::string::npos) << path;
}

// A folder's entries come in several reads once they fill more than one
// buffer: every read's transcripts count, not only the first read's.
TEST(Rebuild, AFolderOfManyTranscriptsIsListedWhole) {
  UsageHome h;
  constexpr int kFiles = 1500;  // about 150 KB of entries with these names
  const std::string name(64, 'n');
  for (int i = 0; i < kFiles; ++i) writeAll(h.claude("p1/" + name + std::to_string(i) + ".jsonl"), "");
  rebuildUsage();
  auto cache = cacheNow();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), (size_t)kFiles);
  EXPECT_TRUE(cache->count(h.claude("p1/" + name + "0.jsonl")));
  EXPECT_TRUE(cache->count(h.claude("p1/" + name + std::to_string(kFiles - 1) + ".jsonl")));
}

TEST(Rebuild, FindsEveryProviderCarriesUnchangedFilesAndDropsVanishedOnes) {
  UsageHome h;
  writeAll(h.claude("p1/a.jsonl"), lines(0, 3));
  writeAll(h.claude("p1/b.jsonl"), lines(0, 1));
  writeAll(h.claude("p1/notes.txt"), lines(0, 1));
  writeAll(h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl", readAll(fixture("codex_session.jsonl")));
  writeAll(h.home + "/.gemini/tmp/hash/chats/session-1.jsonl", readAll(fixture("gemini_session.jsonl")));
  writeAll(h.home + "/.gemini/tmp/hash/session-2.jsonl", readAll(fixture("gemini_session.jsonl")));
  // A link loop and a linked folder are not followed.
  ASSERT_EQ(::symlink("..", h.claude("p1/loop").c_str()), 0);
  ASSERT_EQ(::symlink(h.claude("p1").c_str(), h.claude("linked").c_str()), 0);

  rebuildUsage();
  auto first = cacheNow();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 4u);
  EXPECT_EQ(first->at(h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl")->Provider, "codex");
  EXPECT_EQ(first->at(h.home + "/.gemini/tmp/hash/chats/session-1.jsonl")->Provider, "gemini");
  EXPECT_EQ(first->at(h.claude("p1/a.jsonl"))->Responses, 3);

  ::unlink(h.claude("p1/b.jsonl").c_str());
  appendAll(h.claude("p1/a.jsonl"), lines(3, 4));
  rebuildUsage();
  auto second = cacheNow();
  EXPECT_EQ(second->size(), 3u);
  EXPECT_EQ(second->at(h.claude("p1/a.jsonl"))->Responses, 4);
  // An unchanged file keeps the very record of the last rebuild.
  const std::string codex = h.home + "/.codex/sessions/2026/06/26/rollout-1.jsonl";
  EXPECT_EQ(second->at(codex), first->at(codex));
  // The old map was not touched by the new rebuild.
  EXPECT_EQ(first->size(), 4u);

  // A new process starts from the saved cache.
  resetUsageStateForTest();
  seedUsageCache();
  auto seeded = cacheNow();
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->size(), 3u);
  EXPECT_EQ(*seeded->at(codex), *second->at(codex));
  EXPECT_EQ(*seeded->at(h.claude("p1/a.jsonl")), *second->at(h.claude("p1/a.jsonl")));
}

// p/0.jsonl to p/299.jsonl, one message each, in that order of age.
void write300Transcripts(UsageHome& h) {
  for (int i = 0; i < 300; ++i) {
    std::string p = h.claude("p/" + std::to_string(i) + ".jsonl");
    writeAll(p, lines(0, 1));
    setMTime(p, 1'800'000'000 + i);
  }
}

TEST(Rebuild, KeepsTheWatermarksOfThe256NewestTranscripts) {
  UsageHome h;
  write300Transcripts(h);
  rebuildUsage();
  WatermarkMap w = loadUsageWatermarks(usageWatermarksPath());
  EXPECT_EQ(w.size(), 256u);
  EXPECT_FALSE(w.count(h.claude("p/43.jsonl")));
  EXPECT_TRUE(w.count(h.claude("p/44.jsonl")));
  EXPECT_TRUE(w.count(h.claude("p/299.jsonl")));
  std::vector<CacheLine> records;
  std::string why;
  EXPECT_EQ(splitUsageCache(readAll(usageCachePath()), records, why), CacheForm::lines) << why;
  EXPECT_EQ(records.size(), 300u);
}

// Resume points are made only for the files that can keep one; a scanned
// file outside the newest 256 still gets one when the newer files hold none
// (here: their points were lost with the file, and they are not scanned).
TEST(Rebuild, AnOlderScannedFileKeepsItsResumePointWhenNewerOnesHaveNone) {
  UsageHome h;
  write300Transcripts(h);
  rebuildUsage();
  ASSERT_FALSE(loadUsageWatermarks(usageWatermarksPath()).count(h.claude("p/10.jsonl")));
  resetUsageStateForTest();
  ::unlink(usageWatermarksPath().c_str());
  seedUsageCache();
  const std::string old = h.claude("p/10.jsonl");
  appendAll(old, lines(1, 2));
  setMTime(old, 1'800'000'010);
  rebuildUsage();
  WatermarkMap w = loadUsageWatermarks(usageWatermarksPath());
  EXPECT_EQ(w.size(), 1u);
  ASSERT_TRUE(w.count(old));
  EXPECT_EQ(w.at(old)->Size, fileSize(old));
  EXPECT_EQ(cacheNow()->at(old)->Size, fileSize(old));
}

TEST(Rebuild, ResumesFromTheWatermarksOfAnEarlierProcess) {
  UsageHome h;
  const std::string p = h.claude("p/s.jsonl");
  writeAll(p, lines(0, 5));
  rebuildUsage();
  const int64_t before = cacheNow()->at(p)->Models.at("claude-sonnet-4-6").Input;
  resetUsageStateForTest();  // a restart: nothing in memory
  // Change an early count in place: a full scan would see it, a resume does not.
  std::string t = readAll(p);
  t.replace(t.find("\"input_tokens\":100"), 18, "\"input_tokens\":999");
  writeAll(p, t + lines(5, 6));
  setMTime(p, 2'000'000'000);
  seedUsageCache();
  rebuildUsage();
  auto c = cacheNow();
  EXPECT_EQ(c->at(p)->Responses, 6);
  EXPECT_EQ(c->at(p)->Models.at("claude-sonnet-4-6").Input, before + 105);
}

// A saved cache of the earlier form (one JSON object on one line): read once
// by the same record rules (members that are no record left out; a file that
// is no JSON object moved aside, the first request then answering
// "building"), then saved in the current form, which reads back the same.
TEST(Seed, ReadsTheEarlierFormOnceAndSavesItInTheCurrentOne) {
  const std::string rec = R"({"Provider":"codex","SessionID":"s","Responses":3})";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Large enough for helper threads to build records while the walk goes on.
  std::string many = "{", manyBroken;
  std::vector<std::string> manyPaths;
  for (int i = 0; i < 12000; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/r%05d", i);
    manyPaths.push_back(path);
    many += std::string(i ? "," : "") + "\"" + path + "\":" + rec;
    if (i == 10000) manyBroken = many + ",\"/bad\":{\"Responses\":3,}";
  }
  many += "}";
  manyBroken += "}";
  // Strings that hold quotes, backslashes and brackets, at every offset from
  // the walk's blocks of 64 bytes.
  std::string tricky = "{";
  std::vector<std::string> trickyPaths;
  for (int i = 0; i < 200; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/t%03d", i);
    trickyPaths.push_back(path);
    tricky += std::string(i ? "," : "") + "\"" + path + "\":{\"Label\":\"" + std::string(i % 67, 'x') +
              R"(\\\"}{][\\","Cwd":"\\","Models":{"m}":{"input":1}},"Responses":3})";
  }
  tricky += "}";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;  // the records read; none when damaged
    bool damaged;
  } cases[] = {
      {"records and other members",
       " {\"/a\":" + rec + ", \"\\/b\\u0041\": " + rec + R"(,"/n":null,"/x":[1,{"y":2}],"/s":"t","/k":7 } )" + "\n",
       {"/a", "/bA"},
       false},
      {"empty", "{}", {}, false},
      {"a record of the wrong type", R"({"/a":{"Responses":"three"},"/b":)" + rec + "}", {"/b"}, false},
      {"trailing bytes", "{\"/a\":" + rec + "} {}", {}, true},
      {"a member that is not JSON", "{\"/a\":" + rec + R"(,"/n":tru})", {}, true},
      {"a record that is not JSON", R"({"/a":{"Responses":3,}})", {}, true},
      {"truncated", "{\"/a\":" + rec, {}, true},
      {"not an object", "[" + rec + "]", {}, true},
      {"nested too deeply", R"({"/a":{"Models":)" + deep + "}}", {}, true},
      {"many records", many, manyPaths, false},
      {"strings with quotes, backslashes and brackets", tricky, trickyPaths, false},
      {"a long name with escapes",
       "{\"/" + std::string(40, 'n') + "\\\"" + std::string(40, 'm') + "\\\\\":" + rec + "}",
       {"/" + std::string(40, 'n') + "\"" + std::string(40, 'm') + "\\"},
       false},
      {"a name with a bad escape", "{\"/a\\x\":" + rec + "}", {}, true},
      {"a name that is not UTF-8", "{\"/a\xff\":" + rec + "}", {}, true},
      {"a member without a value", "{\"/a\":" + rec + ",\"/b\":}", {}, true},
      {"a missing comma", "{\"/a\":" + rec + " \"/b\":" + rec + "}", {}, true},
      {"an unclosed string in a record", R"({"/a":{"Label":"x}})", {}, true},
      {"many records, one not JSON", manyBroken, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsageHome h;
    writeAll(usageCachePath(), c.text);
    testing::internal::CaptureStderr();
    seedUsageCache();
    std::string log = testing::internal::GetCapturedStderr();
    auto paths = [] {
      UsageState& s = usageState();
      std::lock_guard lk(s.mu);
      std::vector<std::string> got;
      if (s.cache)
        for (const auto& [path, a] : *s.cache) {
          got.push_back(path);
          EXPECT_EQ(a->Responses, 3) << path;
        }
      return got;
    };
    {
      UsageState& s = usageState();
      std::lock_guard lk(s.mu);
      EXPECT_EQ(s.ready, !c.damaged);
    }
    EXPECT_EQ(::access(usageCachePath().c_str(), F_OK) != 0, c.damaged) << log;
    if (c.damaged) continue;
    EXPECT_EQ(paths(), c.paths);
    ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
    const std::string saved = readAll(usageCachePath());
    EXPECT_TRUE(saved.starts_with("{\"version\":2\n")) << saved.substr(0, 40);
    // The next start reads the current form, and leaves it as it is.
    resetUsageStateForTest();
    seedUsageCache();
    EXPECT_EQ(paths(), c.paths);
    ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
    EXPECT_EQ(readAll(usageCachePath()), saved);
  }
}

TEST(Rebuild, RequestsStartAtMostOneAndNoneWithin30Seconds) {
  UsageHome h;
  util::FakeClock fake;
  util::ScopedClock sc(fake);
  writeAll(h.claude("p/s.jsonl"), lines(0, 2));
  UsageState& s = usageState();
  {
    std::lock_guard lk(s.mu);
    EXPECT_TRUE(refreshUsageIfDueLocked(s, true));  // no cache yet: the first build
    EXPECT_TRUE(s.building);
    EXPECT_FALSE(refreshUsageIfDueLocked(s, false));  // one is running
  }
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
  {
    std::lock_guard lk(s.mu);
    EXPECT_TRUE(s.ready);
    EXPECT_FALSE(refreshUsageIfDueLocked(s, false));
    EXPECT_FALSE(refreshUsageIfDueLocked(s, true));
  }
  fake.advance(std::chrono::seconds(30));
  {
    std::lock_guard lk(s.mu);
    EXPECT_FALSE(refreshUsageIfDueLocked(s, false));
  }
  fake.advance(std::chrono::seconds(1));
  {
    std::lock_guard lk(s.mu);
    EXPECT_FALSE(refreshUsageIfDueLocked(s, true));  // only a missing cache
    EXPECT_TRUE(refreshUsageIfDueLocked(s, false));
  }
  ASSERT_TRUE(waitUsageIdle(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace usage
