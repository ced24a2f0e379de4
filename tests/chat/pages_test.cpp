// The newline index, the line scanner and the three kinds of page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "chat/line_index.hpp"
#include "chat/line_scanner.hpp"
#include "chat/transcript_pages.hpp"
#include "transcript_fixture.hpp"

using namespace chatfx;

namespace {
std::string filler() { return R"({"type":"progress","data":{}})"; }

// Lines numbered from 1; `isTurn(n)` says which ones are user prompts.
template <class F>
std::vector<std::string> numbered(int count, F isTurn) {
  std::vector<std::string> v;
  for (int n = 1; n <= count; ++n) v.push_back(isTurn(n) ? claudeUser("prompt " + std::to_string(n)) : filler());
  return v;
}

std::vector<std::string> allTurns(int count) {
  return numbered(count, [](int) { return true; });
}
}  // namespace

TEST(ChatLineIndex, MarksCountsAndCursorAtTheEnd) {
  TempDir d;
  std::string p = d / "t.jsonl";
  writeLines(p, allTurns(1000));
  auto idx = chat::chatLineIndexFor(p);
  ASSERT_EQ(idx.error, "");
  EXPECT_EQ(idx.index.lines, 1000);
  EXPECT_EQ(idx.index.size, idx.fileSize);
  ASSERT_EQ(idx.index.marks.size(), 3u);
  EXPECT_EQ(idx.index.marks[1].line, 512);
  // The mark's offset is where line 513 begins.
  FILE* f = std::fopen(p.c_str(), "rb");
  std::fseek(f, long(idx.index.marks[1].off), SEEK_SET);
  char buf[64] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, f));
  std::fclose(f);
  EXPECT_NE(std::string(buf).find("prompt 513\""), std::string::npos);

  auto page = chat::readTranscriptPage(p, 1000, 0);
  EXPECT_TRUE(page.turns.empty());
  EXPECT_EQ(page.cursor, 1000);
  EXPECT_FALSE(page.reset);

  page = chat::readTranscriptPage(p, 700, 5);
  ASSERT_EQ(page.turns.size(), 5u);
  EXPECT_EQ(page.turns[0].seq, 701);
  EXPECT_EQ(page.cursor, 705);
}

TEST(ChatLineIndex, ReplacedByShorterFileResetsTheClient) {
  TempDir d;
  std::string p = d / "t.jsonl";
  writeLines(p, allTurns(600));
  ASSERT_EQ(chat::readTranscriptPage(p, 500, 0).cursor, 600);
  writeLines(p, allTurns(10));
  auto page = chat::readTranscriptPage(p, 500, 0);
  EXPECT_TRUE(page.reset);
  ASSERT_FALSE(page.turns.empty());
  EXPECT_EQ(page.turns[0].seq, 1);
  EXPECT_LE(page.cursor, 10);
}

TEST(ChatLineIndex, OverlongLineIsDroppedButKeepsNumbering) {
  TempDir d;
  std::string p = d / "t.jsonl";
  auto lines = allTurns(50);
  lines[40] = claudeUser(std::string(3u << 20, 'z'));  // line 41
  writeLines(p, lines);
  auto r = chat::parseTranscriptRange(p, 30, 0, 0);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.turns.size(), 19u + 1);  // lines 31 to 50 without 41, and the notice
  EXPECT_EQ(r.turns[9].seq, 40);
  EXPECT_EQ(r.turns[10].seq, 42);
  EXPECT_EQ(r.turns.back().role, "assistant");
  EXPECT_EQ(r.turns.back().seq, 50);
  EXPECT_EQ(r.turns.back().text, "⚠ 1 adımın çıktısı gösterilemeyecek kadar büyük — Terminal'de görülebilir.");
  EXPECT_EQ(r.cursor, 50);
}

TEST(ChatLineScanner, LineOfExactlyMaxIsWholeAndLineEndsAreStripped) {
  TempDir d;
  std::string p = d / "t.jsonl";
  std::string exact(chat::kMaxLineBytes, 'a');
  appendText(p, "one\r\n" + exact + "\n" + exact + "b\r\n" + "last");
  int fd = ::open(p.c_str(), O_RDONLY);
  chat::chatLineScanner sc(fd);
  std::vector<std::string> got;
  while (sc.Scan()) got.emplace_back(sc.text());
  ::close(fd);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1].size(), chat::kMaxLineBytes);
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "last");
  EXPECT_EQ(sc.skipped(), 1);
  EXPECT_EQ(sc.err(), "");
}

TEST(ChatLineIndex, UnterminatedLastLineAndAppendsReadOnlyNewBytes) {
  TempDir d;
  std::string p = d / "t.jsonl";
  writeLines(p, allTurns(300));
  appendText(p, claudeUser("partial"));
  auto idx = chat::chatLineIndexFor(p);
  EXPECT_EQ(idx.index.lines, 300);
  EXPECT_LT(idx.index.size, idx.fileSize);
  EXPECT_EQ(chat::countTranscriptLines(p).lines, 301);
  // The unterminated line is still readable as a line.
  auto page = chat::readTranscriptPage(p, 300, 0);
  ASSERT_EQ(page.turns.size(), 1u);
  EXPECT_EQ(page.turns[0].text, "partial");

  const int64_t indexedBefore = idx.index.size;
  std::string more = "\n" + claudeUser("next") + "\n";
  appendText(p, more);
  int64_t before = int64_t(chat::chatLineIndexBytesRead());
  idx = chat::chatLineIndexFor(p);
  int64_t read = int64_t(chat::chatLineIndexBytesRead()) - before;
  EXPECT_EQ(idx.index.lines, 302);
  EXPECT_EQ(idx.index.size, idx.fileSize);
  // The bytes after the indexed end plus the one byte that checks the old end.
  EXPECT_EQ(read, idx.fileSize - indexedBefore + 1);
  before = int64_t(chat::chatLineIndexBytesRead());
  chat::chatLineIndexFor(p);
  EXPECT_EQ(int64_t(chat::chatLineIndexBytesRead()) - before, 1);  // unchanged: only the check byte
}

TEST(ChatLineIndex, RebuildsOnTruncationAndOnANewFileButNotOnInPlaceRewrite) {
  TempDir d;
  std::string p = d / "t.jsonl";
  writeLines(p, allTurns(600));
  auto first = chat::chatLineIndexFor(p);

  // Same bytes written in place (same inode): the cache rule keeps the old
  // index, which still fits.
  writeLines(p, allTurns(600));
  int64_t before = int64_t(chat::chatLineIndexBytesRead());
  chat::chatLineIndexFor(p);
  EXPECT_EQ(int64_t(chat::chatLineIndexBytesRead()) - before, 1);

  // Another file of exactly the indexed size with a newline at the end,
  // renamed over it: a new inode rebuilds.
  auto other = numbered(600, [](int n) { return n % 2 == 0; });
  std::string body;
  for (auto& l : other) body += l + "\n";
  body.resize(size_t(first.index.size) - 1, ' ');
  body += "\n";
  std::string tmp = d / "new.jsonl";
  appendText(tmp, body);
  ASSERT_EQ(std::rename(tmp.c_str(), p.c_str()), 0);
  before = int64_t(chat::chatLineIndexBytesRead());
  auto rebuilt = chat::chatLineIndexFor(p);
  EXPECT_EQ(int64_t(chat::chatLineIndexBytesRead()) - before, first.index.size);
  EXPECT_EQ(rebuilt.index.size, first.index.size);

  // Truncated: rebuilt from the start.
  writeLines(p, allTurns(3));
  auto small = chat::chatLineIndexFor(p);
  EXPECT_EQ(small.index.lines, 3);
  EXPECT_TRUE(small.index.marks.empty());
}

TEST(ChatLineIndex, CacheKeepsSixtyFourPathsAndEvictsTheLeastRecentlyUsed) {
  chat::chatLineIndexCacheClear();
  TempDir d;
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) {
    paths.push_back(d / ("t" + std::to_string(i) + ".jsonl"));
    writeLines(paths.back(), allTurns(2));
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(chat::chatLineIndexFor(paths[i]).error, "");
  chat::chatLineIndexFor(paths[0]);  // used again: paths[1] is now the oldest
  chat::chatLineIndexFor(paths[5]);  // already cached: evicts nothing
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(chat::chatLineIndexCached(paths[i])) << i;
  chat::chatLineIndexFor(paths[64]);
  EXPECT_TRUE(chat::chatLineIndexCached(paths[0]));
  EXPECT_FALSE(chat::chatLineIndexCached(paths[1]));
  EXPECT_TRUE(chat::chatLineIndexCached(paths[64]));
}

TEST(ChatPages, TailWidensItsWindowAndFallsBackToTheStart) {
  TempDir d;
  std::string p = d / "t.jsonl";
  // 400 lines: the first 80 are prompts; the last 20, 80 and 320 lines hold
  // 3, 5 and 6 turns.
  writeLines(p, numbered(400, [](int n) { return n <= 80 || n == 100 || n == 340 || n == 330 || n >= 398; }));
  auto page = chat::readTranscriptTailFrom(p, 20, 0, 10);
  ASSERT_EQ(page.error, "");
  ASSERT_EQ(page.turns.size(), 10u);
  EXPECT_EQ(page.turns[0].seq, 1);
  EXPECT_EQ(page.tailStart, 0);

  // 200 lines: 12 prompts in the last 80, none in the last 20.
  writeLines(p, numbered(200, [](int n) { return n >= 130 && n < 142; }));
  page = chat::readTranscriptTailFrom(p, 20, 0, 0);
  ASSERT_EQ(page.turns.size(), 12u);
  EXPECT_EQ(page.tailStart, 120);
  EXPECT_EQ(page.cursor, 200);
  page = chat::readTranscriptTailFrom(p, 20, 0, 5);
  ASSERT_EQ(page.turns.size(), 5u);
  EXPECT_EQ(page.turns[0].seq, 137);

  // With a cursor it is a plain page.
  page = chat::readTranscriptTailFrom(p, 20, 190, 0);
  EXPECT_EQ(page.tailStart, 0);
  EXPECT_EQ(page.cursor, 200);
}

TEST(ChatPages, BeforeWindows) {
  TempDir d;
  std::string p = d / "t.jsonl";
  writeLines(p, allTurns(600));
  auto w = chat::readTranscriptBefore(p, 500, 0, 0);
  EXPECT_EQ(w.start, 380);
  ASSERT_EQ(w.turns.size(), 120u);
  EXPECT_EQ(w.turns.front().seq, 381);
  EXPECT_EQ(w.turns.back().seq, 500);
  w = chat::readTranscriptBefore(p, 500, 0, 10);
  ASSERT_EQ(w.turns.size(), 10u);
  EXPECT_EQ(w.turns.front().seq, 381);
  w = chat::readTranscriptBefore(p, 50, 0, 0);
  EXPECT_EQ(w.start, 0);
  EXPECT_EQ(w.turns.size(), 50u);

  // Sparse turns widen the window: 4w holds more than 7.
  writeLines(p, numbered(600, [](int n) { return n % 40 == 0; }));
  w = chat::readTranscriptBefore(p, 600, 100, 0);
  EXPECT_EQ(w.start, 200);
  EXPECT_EQ(w.turns.size(), 10u);

  auto missing = chat::readTranscriptBefore(d / "nope.jsonl", 10, 0, 0);
  EXPECT_NE(missing.error, "");
  EXPECT_EQ(missing.start, 10);
}
