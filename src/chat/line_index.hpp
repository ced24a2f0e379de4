#pragma once
// A cached newline index per transcript path: one mark every 256 lines, so
// a read can start near any line without reading the file from its start.
// Only complete lines are indexed; growth is read incrementally.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace chat {

inline constexpr int64_t kLineMarkEvery = 256;
inline constexpr size_t kLineIndexCacheEntries = 64;
inline constexpr size_t kIndexChunkBytes = 1048576;

struct chatLineMark {
  int64_t line = 0;  // a multiple of 256
  int64_t off = 0;   // where line `line`+1 begins
};

struct chatLineIndex {
  int64_t size = 0;   // bytes indexed; always just after a newline
  int64_t lines = 0;  // newlines in those bytes
  std::vector<chatLineMark> marks;
  std::chrono::steady_clock::time_point used{};
  // The file the index was built from: a file replaced by another (a new
  // inode) is indexed afresh even when the old marks would still fit it.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct chatLineIndexRead {
  chatLineIndex index;
  int64_t fileSize = 0;
  std::string error;  // empty on success
};

// Brings the path's cached index up to date and answers a copy of it.
chatLineIndexRead chatLineIndexFor(const std::string& path);

struct lineCount {
  int64_t lines = 0;
  std::string error;
};
// Lines of the file, a last line without its newline included.
lineCount countTranscriptLines(const std::string& path);

// The last mark at or below `line`, or none (line 0, offset 0).
chatLineMark chatMarkAtOrBelow(const chatLineIndex& idx, int64_t line);

// Bytes the indexer has read from files since the process started (tests and
// benchmarks check that growth is read incrementally).
uint64_t chatLineIndexBytesRead();
// Paths in the cache, for tests of its eviction.
bool chatLineIndexCached(const std::string& path);
void chatLineIndexCacheClear();

}  // namespace chat
