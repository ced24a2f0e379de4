#pragma once
// Paging a transcript by line number: a range of lines into turns, the page
// after a client's cursor, the tail, and the window before a position. A
// cursor is the number of lines before it (0: the start of the file).
#include <cstdint>
#include <string>
#include <vector>

#include "chat/turns.hpp"

namespace chat {

struct transcriptRange {
  std::vector<chatTurn> turns;
  int64_t cursor = 0;  // the last line consumed
  std::string error;   // empty on success
};

struct transcriptPage {
  std::vector<chatTurn> turns;
  int64_t cursor = 0;
  bool reset = false;  // the file has fewer lines than the client's cursor
  int64_t tailStart = 0;
  std::string error;
};

struct transcriptWindow {
  std::vector<chatTurn> turns;
  int64_t start = 0;  // the position before the window's first line
  std::string error;
};

// Turns of the lines after `after` up to `until` (0: no bound), stopping once
// `limit` turns are reached (0: no limit).
transcriptRange parseTranscriptRange(const std::string& path, int64_t after, int64_t until, size_t limit);
transcriptPage readTranscriptPage(const std::string& path, int64_t after, size_t limit);
transcriptPage readTranscriptTailFrom(const std::string& path, int64_t tail, int64_t after, size_t limit);
// Turns of the lines up to position `before`; `window` 0 means 120 lines.
transcriptWindow readTranscriptBefore(const std::string& path, int64_t before, int64_t window, size_t limit);

}  // namespace chat
