/*
 * Counts the newlines of a file and keeps sparse marks to them in a cache per path. A call copies
 * the cached entry out under the mutex, checks it against the opened file, reads what lies beyond
 * it without the lock, and stores the result back. Two calls for one path may therefore both read
 * the same growth, and the later store wins.
 */
#include "chat/line_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chat/transcript_location.hpp"

namespace chat {
namespace {

std::mutex gMu;
std::unordered_map<std::string, chatLineIndex> gCache;
std::atomic<uint64_t> gBytesRead{0};

struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// `off` is the newline's own offset, so the size ends one past it: a 256th newline at offset 9999
// adds the mark {256, 10000}.
inline void newlineAt(chatLineIndex& idx, int64_t off) {
  idx.lines += 1;
  idx.size = off + 1;
  if (idx.lines % kLineMarkEvery == 0) idx.marks.push_back({idx.lines, idx.size});
}

// Counts the newlines of one chunk read at file offset `base`. Most blocks
// of 64 bytes only add their population count; a block that reaches the
// next mark is walked bit by bit.
void indexChunk(chatLineIndex& idx, const char* p, size_t n, int64_t base) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 64 <= n; i += 64) {
    auto mask16 = [&](size_t k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
      return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))));
    };
    uint64_t m = mask16(0) | (mask16(16) << 16) | (mask16(32) << 32) | (mask16(48) << 48);
    if (m == 0) continue;
    int cnt = __builtin_popcountll(m);
    // With 250 lines counted, a block of 5 newlines gives 255 and takes the short way; a sixth
    // reaches 256 and needs its exact offset. A block holds at most 64 newlines, so it never
    // crosses two marks.
    if ((idx.lines % kLineMarkEvery) + cnt >= kLineMarkEvery) {
      // Clearing the lowest set bit each round visits the newlines in file order.
      for (uint64_t w = m; w; w &= w - 1) newlineAt(idx, base + int64_t(i) + __builtin_ctzll(w));
    } else {
      idx.lines += cnt;
      // The highest set bit is the block's last newline: at bit 10, 63 - 53 + 1 adds 11 to the
      // block's offset.
      idx.size = base + int64_t(i) + (63 - __builtin_clzll(m)) + 1;
    }
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '\n') newlineAt(idx, base + int64_t(i));
}

}  // namespace

chatLineMark chatMarkAtOrBelow(const chatLineIndex& idx, int64_t line) {
  auto it = std::upper_bound(idx.marks.begin(), idx.marks.end(), line,
                             [](int64_t l, const chatLineMark& m) { return l < m.line; });
  if (it == idx.marks.begin()) return {};
  return *(it - 1);
}

chatLineIndexRead chatLineIndexFor(const std::string& path) {
  chatLineIndexRead out;
  int fd = openTranscript(path);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  fdGuard guard{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  const int64_t S = st.st_size;

  chatLineIndex idx;
  {
    std::lock_guard lk(gMu);
    if (auto it = gCache.find(path); it != gCache.end()) idx = it->second;
  }
  if (idx.size > 0) {
    // The old index is extended only if the file is the same one, is no shorter, and still has a
    // newline at the last indexed byte.
    bool keep = S >= idx.size && idx.dev == uint64_t(st.st_dev) && idx.ino == uint64_t(st.st_ino);
    if (keep) {
      char c = 0;
      keep = ::pread(fd, &c, 1, idx.size - 1) == 1 && c == '\n';
      gBytesRead.fetch_add(1, std::memory_order_relaxed);
    }
    if (!keep) idx = chatLineIndex{};
  }
  idx.dev = uint64_t(st.st_dev);
  idx.ino = uint64_t(st.st_ino);

  if (idx.size < S) {
    std::unique_ptr<char[]> buf(new char[kIndexChunkBytes]);
    // Reading resumes after the last complete line, so an unfinished line is read again once it
    // has grown.
    int64_t off = idx.size;
    for (;;) {
      ssize_t n = ::pread(fd, buf.get(), kIndexChunkBytes, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = std::strerror(errno);
        return out;
      }
      if (n == 0) break;
      gBytesRead.fetch_add(uint64_t(n), std::memory_order_relaxed);
      indexChunk(idx, buf.get(), size_t(n), off);
      off += n;
    }
  }

  idx.used = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(gMu);
    // Refreshing a path already present evicts nothing; only a new path pushes out the least
    // recently used one.
    if (gCache.size() >= kLineIndexCacheEntries && !gCache.contains(path)) {
      auto oldest = std::min_element(gCache.begin(), gCache.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      gCache.erase(oldest);
    }
    gCache[path] = idx;
  }
  out.index = std::move(idx);
  out.fileSize = S;
  return out;
}

lineCount countTranscriptLines(const std::string& path) {
  chatLineIndexRead r = chatLineIndexFor(path);
  if (!r.error.empty()) return {0, r.error};
  // Bytes beyond the last newline make one more line. The index can also pass `fileSize` when the
  // file grows during the read, hence the comparison with <.
  return {r.index.lines + (r.index.size < r.fileSize ? 1 : 0), ""};
}

uint64_t chatLineIndexBytesRead() { return gBytesRead.load(std::memory_order_relaxed); }

bool chatLineIndexCached(const std::string& path) {
  std::lock_guard lk(gMu);
  return gCache.contains(path);
}

void chatLineIndexCacheClear() {
  std::lock_guard lk(gMu);
  gCache.clear();
}

}  // namespace chat
