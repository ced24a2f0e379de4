/*
 * Reads a transcript in pages addressed by line number. parseTranscriptRange does the reading: it
 * seeks to an indexed line, feeds the lines after the start position to a turnBuilder and reports
 * the last line consumed. The page, tail and window readers call it with different bounds and,
 * where lines yield too few turns, try again with a larger window. The cursor of one page is the
 * start position of the next.
 */
#include "chat/transcript_pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chat/line_index.hpp"
#include "chat/line_scanner.hpp"
#include "chat/transcript_location.hpp"
#include "chat/turn_builder.hpp"

namespace chat {
namespace {
// Closes the descriptor on each way out of the function; a copy would close it twice.
struct PagesFd {
  int fd;
  ~PagesFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A page holds enough to show when it has more turns than this.
constexpr size_t kEnoughTurns = 7;
constexpr int64_t kDefaultWindow = 120;
}  // namespace

transcriptRange parseTranscriptRange(const std::string& path, int64_t after, int64_t until, size_t limit) {
  transcriptRange out;
  int fd = openTranscript(path);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  PagesFd guard{fd};
  int64_t n = 0;
  if (after > 0) {
    chatLineIndexRead idx = chatLineIndexFor(path);
    if (idx.error.empty()) {
      chatLineMark m = chatMarkAtOrBelow(idx.index, after);
      if (m.line > 0) {
        if (::lseek(fd, m.off, SEEK_SET) == m.off) {
          // The mark's offset lies just behind its line, so counting goes on from there and the
          // next line read is m.line + 1.
          n = m.line;
        } else {
          ::lseek(fd, 0, SEEK_SET);
        }
      }
    }
  }
  chatLineScanner sc(fd);
  turnBuilder builder(limit);
  bool stopped = false;
  int64_t dropped = 0;
  while (sc.Scan()) {
    ++n;
    if (until > 0 && n > until) {
      // The line past the bound was read but not used, so the cursor steps back to until.
      n = until;
      stopped = true;
      break;
    }
    dropped = sc.skipped();
    if (n <= after) continue;
    if (builder.handleLine(sc.text(), sc.capacity(), n)) {
      stopped = true;
      break;
    }
  }
  out.turns = std::move(builder.turns());
  if (dropped > 0) out.turns.push_back(chatOversizeNotice(n, dropped));
  out.cursor = n;
  if (!stopped && sc.failed()) out.error = sc.err();
  return out;
}

transcriptPage readTranscriptPage(const std::string& path, int64_t after, size_t limit) {
  transcriptRange r = parseTranscriptRange(path, after, 0, limit);
  transcriptPage p;
  // A failed read without turns also ends at a low cursor, so it is returned as an error before
  // the cursor is compared. With after 500 and a file of 20 lines, the cursor is 20 and the reset
  // below follows.
  if ((!r.error.empty() && r.turns.empty()) || after <= 0 || r.cursor >= after) {
    p.turns = std::move(r.turns);
    p.cursor = r.cursor;
    p.error = std::move(r.error);
    return p;
  }
  // The file has fewer lines than the client saw: it was truncated or
  // replaced, so the client starts over from the first line.
  r = parseTranscriptRange(path, 0, 0, limit);
  p.turns = std::move(r.turns);
  p.cursor = r.cursor;
  p.error = std::move(r.error);
  p.reset = true;
  return p;
}

transcriptPage readTranscriptTailFrom(const std::string& path, int64_t tail, int64_t after, size_t limit) {
  if (tail <= 0 || after != 0) return readTranscriptPage(path, after, limit);
  lineCount total = countTranscriptLines(path);
  if (total.error.empty()) {
    int64_t w = tail;
    for (int attempt = 0; attempt < 3; ++attempt, w *= 4) {
      // For a tail of 50 in 1000 lines the starts are 950, 800 and 200.
      int64_t start = (w > 0 && w < total.lines) ? total.lines - w : 0;
      // Read without a limit, which would stop at the oldest turns of the window; the surplus is
      // cut from the front below.
      transcriptPage page = readTranscriptPage(path, start, 0);
      bool final = !page.error.empty() || start == 0 || page.turns.size() > kEnoughTurns;
      if (!final) continue;
      if (limit > 0 && page.turns.size() > limit)
        page.turns.erase(page.turns.begin(), page.turns.end() - ptrdiff_t(limit));
      page.tailStart = page.reset ? 0 : start;
      return page;
    }
  }
  return readTranscriptPage(path, 0, limit);
}

transcriptWindow readTranscriptBefore(const std::string& path, int64_t before, int64_t window, size_t limit) {
  transcriptWindow out;
  if (before <= 0) return out;
  int64_t w = window > 0 ? window : kDefaultWindow;
  for (int attempt = 0; attempt < 3; ++attempt, w *= 4) {
    // With before 300 and the default window, the first start is 180; the next window of 480
    // reaches past the beginning and gives 0.
    int64_t start = (w > 0 && w < before) ? before - w : 0;
    transcriptRange r = parseTranscriptRange(path, start, before, limit);
    if (!r.error.empty() && r.turns.empty()) {
      // The position stays where it was, so the client can ask for the same window again.
      out.start = before;
      out.error = std::move(r.error);
      return out;
    }
    if (start == 0 || r.turns.size() > kEnoughTurns) {
      out.turns = std::move(r.turns);
      out.start = start;
      return out;
    }
  }
  transcriptRange r = parseTranscriptRange(path, 0, before, limit);
  if (r.error.empty() || !r.turns.empty()) {
    out.turns = std::move(r.turns);
    out.start = 0;
    return out;
  }
  out.start = before;
  out.error = std::move(r.error);
  return out;
}

}  // namespace chat
