// The saved form of the usage cache: what is written reads back the same,
// and a file that is damaged anywhere is moved aside, never read in part.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "usage/usage_cache.hpp"
#include "usage/usage_cache_file.hpp"
#include "usage_test_support.hpp"
#include "util/json.hpp"

namespace usage {
namespace {

using namespace usage_test;

std::shared_ptr<const fileAgg> fullRecord(const std::string& path, int64_t responses) {
  fileAgg a;
  a.Path = path;
  a.MTime = 1'800'000'000'123'456'789;
  a.Size = 4096;
  a.Provider = "claude";
  a.SessionID = "s-" + std::to_string(responses);
  a.Label = "a \"quoted\" label\nover two lines \\ with \x01 and \xc3\xa9";
  a.Cwd = "/home/u/proj";
  a.GitBranch = "main";
  a.Version = "2.1.0";
  a.Model = "claude-sonnet-4-6";
  a.note(aggTimeFromText("2026-06-20T10:00:00Z"));
  a.note(aggTimeFromText("2026-06-26T12:30:00.5Z"));
  a.Responses = responses;
  a.MainResp = responses - 1;
  a.SideResp = 1;
  a.Duplicates = 2;
  a.Local = true;
  a.CostKnown = true;
  tokAgg t;
  t.Input = 1000 + responses;
  t.Output = 7;
  a.Models["claude-sonnet-4-6"] = t;
  a.ModelResp["claude-sonnet-4-6"] = responses;
  a.Daily["2026-06-20"]["claude-sonnet-4-6"] = t;
  a.Daily["2026-06-26"]["claude-opus-4-1"] = t;
  return std::make_shared<const fileAgg>(std::move(a));
}

AggMap sample(int n) {
  AggMap m;
  for (int i = 0; i < n; ++i) {
    std::string path = "/home/u/.claude/projects/p/" + std::to_string(100000 + i) + ".jsonl";
    m[path] = fullRecord(path, 3 + i % 5);
  }
  // Names that need escaping.
  m["/home/u/a \"b\"\\c\nd.jsonl"] = fullRecord("odd", 4);
  return m;
}

// Seeds from `text`; the cache read, or null when the file was found damaged
// (and then moved aside).
std::shared_ptr<const AggMap> seedFrom(const std::string& text) {
  resetUsageStateForTest();
  writeAll(usageCachePath(), text);
  testing::internal::CaptureStderr();
  seedUsageCache();
  std::string log = testing::internal::GetCapturedStderr();
  UsageState& s = usageState();
  std::lock_guard lk(s.mu);
  const bool movedAside = ::access(usageCachePath().c_str(), F_OK) != 0;
  EXPECT_EQ(movedAside, !s.ready) << log;
  // Copies moved aside within one second take numbered names, of which there
  // are only so many: the next case starts without them.
  const std::filesystem::path dir = std::filesystem::path(usageCachePath()).parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("usage_cache.json.corrupt-")) std::filesystem::remove(e.path());
  return s.ready ? s.cache : nullptr;
}

void expectSame(const AggMap& got, const AggMap& want) {
  ASSERT_EQ(got.size(), want.size());
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
    EXPECT_EQ(g->first, w->first);
    EXPECT_EQ(*g->second, *w->second) << g->first;
  }
}

TEST(CacheFile, WhatIsWrittenReadsBackTheSame) {
  UsageHome h;
  // A few records are read on one thread; many by several.
  for (int n : {0, 3, 20000}) {
    SCOPED_TRACE(n);
    const AggMap m = sample(n);
    const std::string text = encodeUsageCache(m);
    EXPECT_TRUE(text.starts_with("{\"version\":2\n,\"")) << text.substr(0, 40);
    auto got = seedFrom(text);
    ASSERT_TRUE(got);
    expectSame(*got, m);
    // Still one JSON object of the records, as an earlier reader takes it.
    std::vector<CacheRecordReader::Member> members;
    EXPECT_EQ(CacheRecordReader().readEarlier(text, members), "");
    EXPECT_EQ(members.size(), m.size());
  }
}

// Records are written by hand, not through a JSON value: byte for byte the
// text the general encoder gives, whatever the texts hold.
TEST(CacheFile, RecordsAreWrittenAsTheJsonEncoderWritesThem) {
  std::vector<fileAgg> records = {fileAgg{}, *fullRecord("/p.jsonl", 5)};
  const char* texts[] = {"",
                         "plain",
                         "<b>&amp;</b>",
                         "line\u2028sep\u2029",
                         "\x7f del",
                         "bad \xff\xfe utf-8",
                         "tab\there",
                         "\xe2\x80",
                         "caf\xc3\xa9 \xf0\x9f\x98\x80",
                         "quote\" back\\"};
  for (const char* t : texts) {
    fileAgg a = *fullRecord(t, 2);
    a.Label = a.Cwd = a.Model = t;
    a.ModelResp[t] = -1;
    a.Models[t].ContextPeak = INT64_MIN;
    a.Daily[t][t].TierCacheRead = INT64_MAX;
    records.push_back(std::move(a));
  }
  for (const fileAgg& a : records) {
    std::string out = "x:";
    appendFileAggJSON(out, a);
    EXPECT_EQ(out, "x:" + util::jsonEncode(fileAggJSON(a)));
  }
}

// A save copies the records a rebuild wrote beside its scan, and only those
// written from the very records of the map: the file is the one the encoder
// gives for the whole map, names and records alike.
TEST(CacheFile, ASaveCopiesOnlyTheRecordsWrittenFromItsOwnEntries) {
  AggMap m = sample(1500);
  for (const char* t : {"<b>&amp;</b>", "line\u2028sep\u2029", "bad \xff\xfe utf-8", "caf\xc3\xa9", "\x7f"})
    m[std::string("/odd/") + t] = fullRecord(t, 6);
  std::string want = "{\"version\":2";
  for (const auto& [path, a] : m) want += "\n," + util::jsonQuote(path) + ":" + util::jsonEncode(fileAggJSON(*a));
  want += "\n}\n";
  EXPECT_EQ(encodeUsageCache(m), want);

  RecordTexts written;
  size_t i = 0;
  for (const auto& [path, a] : m)
    if (i++ % 3 == 0) appendFileAggJSON(written[a], *a);
  // An equal record that is not the map's: its text is not the map's to use.
  const auto& [path, a] = *std::next(m.begin());
  written[std::make_shared<const fileAgg>(*a)] = "{\"stale\":true}";
  EXPECT_EQ(encodeUsageCache(m, &written), want);
  written[a] = "{\"copied\":true}";
  EXPECT_NE(encodeUsageCache(m, &written).find("\n," + util::jsonQuote(path) + ":{\"copied\":true}\n"),
            std::string::npos);
}

TEST(CacheFile, ADamagedFileIsMovedAsideWhole) {
  UsageHome h;
  const AggMap m = sample(3);
  const std::string good = encodeUsageCache(m);
  const std::string header = "{\"version\":2\n";
  const std::string rec = R"({"Provider":"codex","Responses":3})";
  auto file = [&](std::vector<std::string> lines) {
    std::string t = header;
    for (const auto& l : lines) t += l + "\n";
    return t + "}\n";
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"another version", "{\"version\":3" + good.substr(header.size() - 1)},
      {"an older numbered version", "{\"version\":1" + good.substr(header.size() - 1)},
      {"a record that is not JSON", file({",\"/a\":" + rec, ",\"/b\":{\"Responses\":3,}", ",\"/c\":" + rec})},
      {"a record of two lines", file({",\"/a\":{\"Responses\":", "3}"})},
      {"an empty line", file({",\"/a\":" + rec, "", ",\"/c\":" + rec})},
      {"a line without its comma", file({"\"/a\":" + rec})},
      {"a name without its colon", file({",\"/a\"" + rec})},
      {"a name that does not close", file({",\"/a:" + rec})},
      {"a name without a record", file({",\"/a\":"})},
      {"a name with a bad escape", file({",\"/a\\x\":" + rec})},
      {"a name that is not UTF-8", file({",\"/a\xff\":" + rec})},
      {"nested too deeply", file({",\"/a\":{\"Models\":" + std::string(600, '[') + std::string(600, ']') + "}"})},
      {"bytes after the last line", good + "{}\n"},
      {"the last line twice", good + "}\n"},
      {"a record after the closing line", header + "}\n,\"/a\":" + rec + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(seedFrom(c.text));
  }
  // Cut short anywhere: only the full file (its last line end is not
  // needed) reads.
  const AggMap small = sample(1);
  const std::string whole = encodeUsageCache(small);
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
    auto got = seedFrom(whole.substr(0, n));
    EXPECT_EQ(got != nullptr, n >= whole.size() - 1);
    if (got) expectSame(*got, small);
  }
  // Among many records, read by several threads, one bad line near the end.
  std::string many = encodeUsageCache(sample(20000));
  many.insert(many.rfind("\n,") + 1, ",\"/bad\":{\"Responses\":3,}\n");
  EXPECT_FALSE(seedFrom(many));
}

// A record of the wrong type is left out, as the earlier form's readers
// did; the rest of the file still reads.
TEST(CacheFile, ARecordOfTheWrongTypeIsLeftOut) {
  UsageHome h;
  auto got = seedFrom(
      "{\"version\":2\n"
      ",\"/a\":{\"Responses\":\"three\"}\n"
      ",\"/b\":[1]\n"
      ",\"/c\":{\"Responses\":3,\"Responses\":4,\"Label\":null,\"Models\":{\"m\":{\"input\":1.5}}}\n"
      "}\n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const fileAgg& c = *got->at("/c");
  EXPECT_EQ(c.Responses, 3);  // of a name given twice, the first
  EXPECT_EQ(c.Label, "");
  EXPECT_EQ(c.Models.at("m").Input, 0);  // counts that are not integers read as 0
}

}  // namespace
}  // namespace usage
