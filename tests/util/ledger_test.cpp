/*
 * Tests the JSON-lines ledger on real files in a temporary folder: appending, rotating to a ".1"
 * file, scanning and rewriting. The rotation tests fill a file to just around
 * util::kLedgerRotateBytes, append through appendJSONLSync, and compare exact bytes or sizes. The
 * rewrite tests run rewriteLedger against a competing writer or a rotation, so they depend on how
 * it shares the file with appends. File contents are mostly read back with slurp, apart from the
 * library's own scanners.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/file_probe.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/lines.hpp"

namespace {
// `n` bytes of whole lines.
void writeBytes(const std::string& p, size_t n) {
  std::ofstream f(p, std::ios::binary);
  // The newline is counted in `n`, so `n` must be at least 1; with 0 the unsigned `n - 1` would
  // wrap to a huge length.
  f << std::string(n - 1, 'x') << '\n';
}
}  // namespace

TEST(Ledger, FirstAppendCreatesPrivateFolderAndFile) {
  TempDir t;
  std::string path = t / "a/b/run.jsonl";
  util::appendJSONLSync(path, json{{"k", "<v>"}});
  EXPECT_EQ(slurp(path), "{\"k\":\"\\u003cv\\u003e\"}\n");
  EXPECT_EQ(modeOf(t / "a"), 0700u);
  EXPECT_EQ(modeOf(t / "a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Ledger, RotatesOnlyAboveTheLimitAndReplacesTheOlderGeneration) {
  TempDir t;
  std::string path = t / "l.jsonl";
  std::string old = t / "l.1.jsonl";
  {
    std::ofstream f(old);
    f << "previous older generation\n";
  }
  writeBytes(path, util::kLedgerRotateBytes);  // exactly at the limit: kept
  util::appendJSONLSync(path, json{{"n", 1}});
  EXPECT_EQ(slurp(old), "previous older generation\n");
  std::string cur = slurp(path);
  // The size is judged before the new record is added: a file exactly at the limit still takes the
  // 8 bytes of {"n":1} and its newline, and ends up above it.
  ASSERT_EQ(cur.size(), util::kLedgerRotateBytes + 8);
  EXPECT_EQ(cur.substr(util::kLedgerRotateBytes), "{\"n\":1}\n");

  // Now above the limit: the next append moves it to ".1" first.
  util::appendJSONLSync(path, json{{"n", 2}});
  EXPECT_EQ(slurp(old).size(), util::kLedgerRotateBytes + 8);
  EXPECT_EQ(slurp(path), "{\"n\":2}\n");

  std::vector<std::string> lines;
  // The scan covers both generations, older first: the filler line and n=1 come from the ".1"
  // file, n=2 from the current one.
  util::scanLedgerLines(path, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), util::kLedgerRotateBytes);
  EXPECT_EQ(lines[1], "{\"n\":1}\n");
  EXPECT_EQ(lines[2], "{\"n\":2}\n");
}

TEST(Ledger, ALineCutShortByACrashDoesNotSwallowTheNext) {
  TempDir t;
  std::string path = t / "l.jsonl";
  { std::ofstream(path, std::ios::binary) << "{\"n\":1}\n{\"n\":"; }
  util::appendJSONLSync(path, json{{"n", 3}});
  std::vector<std::string> lines;
  util::scanLedgerLines(path, [&](std::string_view l) { lines.emplace_back(l); });
  // The append finds no newline at the end of the file and writes one first. The torn piece
  // becomes a line of its own, which is not valid JSON, and the new record stays whole.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"n\":1}\n", "{\"n\":\n", "{\"n\":3}\n"}));
}

TEST(Ledger, FailedRotationKeepsTheCurrentFileGrowing) {
  TempDir t;
  std::string path = t / "spill";
  std::string old = t / "spill.1";
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  { std::ofstream(old + "/keep") << "x"; }  // a non-empty folder cannot be replaced
  // One byte over the limit, so both appends below find a rotation due; each adds 8 bytes, hence
  // the 16.
  writeBytes(path, util::kLedgerRotateBytes + 1);
  util::appendJSONLSync(path, json{{"a", 1}});
  util::appendJSONLSync(path, json{{"a", 2}});
  std::string cur = slurp(path);
  EXPECT_EQ(cur.size(), util::kLedgerRotateBytes + 1 + 16);
  EXPECT_TRUE(cur.ends_with("{\"a\":1}\n{\"a\":2}\n"));
}

TEST(Ledger, RotatedPathForms) {
  EXPECT_EQ(util::rotatedLedgerPath("/s/run_ledger.jsonl"), "/s/run_ledger.1.jsonl");
  EXPECT_EQ(util::rotatedLedgerPath("/s/spill"), "/s/spill.1");
  EXPECT_EQ(util::rotatedLedgerPath("/s.d/spill"), "/s.d/spill.1");
  // The ".1" goes before the last extension of the file name; a dot in a folder name, as in
  // "/s.d/spill", does not count as one.
  EXPECT_EQ(util::rotatedLedgerPath("a.b.c"), "a.b.1.c");
}

TEST(ScanLines, KeepsNewlinesLongLinesAndLastLineWithoutOne) {
  TempDir t;
  std::string p = t / "f";
  std::string big(3u << 20, 'y');  // spans several 1 MiB reads
  {
    std::ofstream f(p, std::ios::binary);
    f << "a\n" << big << "\n\nlast";
  }
  std::vector<std::string> got;
  util::scanLines(p, [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a\n");
  EXPECT_EQ(got[1], big + "\n");
  EXPECT_EQ(got[2], "\n");
  EXPECT_EQ(got[3], "last");
  got.clear();
  util::scanLines(t / "missing", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_TRUE(got.empty());
}

namespace {
// Unlike scanLines, this strips the newlines; a final newline adds no empty entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}
}  // namespace

TEST(LedgerRewrite, KeepsEveryAppendMadeWhileItRuns) {
  TempDir t;
  std::string path = t / "run.jsonl";
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 20000; ++i) f << "{\"drop\":" << i << ",\"pad\":\"" << std::string(100, 'p') << "\"}\n";
  }
  // The writer mixes lines to keep with lines to drop, so every rewrite
  // has work to do while appends land before, during and after it.
  std::atomic<bool> stop{false};
  // Serves as the next number to write and as the count of kept lines. It grows after each append,
  // so once the writer has joined, the numbers run from 0 to kept - 1.
  std::atomic<int> kept{0};
  std::thread writer([&] {
    while (!stop.load()) {
      util::appendJSONLSync(path, json{{"n", kept.load()}});
      kept.fetch_add(1);
      util::appendJSONLSync(path, json{{"drop", -1}});
    }
  });
  auto keep = [](std::string_view l) { return l.find("\"drop\"") == std::string_view::npos; };
  int dropped = 0, rounds = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((rounds < 20 || kept.load() < 2000) && std::chrono::steady_clock::now() < until) {
    dropped += util::rewriteLedger(path, keep);
    ++rounds;
  }
  stop = true;
  writer.join();
  // Clears the drop lines appended after the last round. The writer checks `stop` only between
  // pairs, so it wrote one drop line per kept line, which gives 20000 + kept in total.
  dropped += util::rewriteLedger(path, keep);
  EXPECT_EQ(dropped, 20000 + kept.load());
  std::vector<std::string> lines = linesOf(slurp(path));
  ASSERT_EQ(lines.size(), (size_t)kept.load());
  for (int i = 0; i < kept.load(); ++i) ASSERT_EQ(lines[i], "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(modeOf(path), 0600u);
  for (const auto& e : std::filesystem::directory_iterator(t.path))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(LedgerRewrite, LeavesAFileReplacedMeanwhileAndRemovesOneLeftEmpty) {
  TempDir t;
  std::string path = t / "q.jsonl";
  {
    std::ofstream f(path, std::ios::binary);
    f << "drop 1\nkeep 2\n";
  }
  // A rotation between the read and the swap puts a new file in place: the
  // rewrite of the old one must not replace it.
  bool rotated = false;
  int n = util::rewriteLedger(path, [&](std::string_view l) {
    // Rotates on the first line only; a second rename would move "fresh" over the rotated file.
    if (!rotated) {
      rotated = true;
      std::lock_guard lk(util::ledgerLock());
      std::filesystem::rename(path, t / "q.1.jsonl");
      std::ofstream(path, std::ios::binary) << "fresh\n";
    }
    return l.starts_with("keep");
  });
  // -1 reports an abandoned rewrite, distinct from 0, which the missing file below gives.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(slurp(path), "fresh\n");
  EXPECT_EQ(slurp(t / "q.1.jsonl"), "drop 1\nkeep 2\n");

  EXPECT_EQ(util::rewriteLedger(path, [](std::string_view) { return false; }), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(util::rewriteLedger(t / "missing.jsonl", [](std::string_view) { return false; }), 0);
}
