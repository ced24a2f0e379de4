#pragma once
// Hermes conversations as chat turns: the Hermes tool exports a session into
// a temporary file, the first line is converted into turns, and the result is
// cached per Hermes session (fresh for 1.5 s, or while the terminal printed
// nothing since), refreshed in the background while stale turns are served.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turns.hpp"

namespace chat {

struct hermesExport {
  std::vector<chatTurn> turns;
  std::string title;
  std::string model;
  std::string err;  // empty on success
};

// RFC 3339 in UTC with up to nine fraction digits; "" for 0 or less.
std::string hermesTS(double seconds);
bool hasToolCalls(std::string_view raw);
std::string hermesToolCallName(std::string_view raw);
// Converts the export's first line.
hermesExport hermesTurns(std::string_view bytes);
// Runs the export into a private temporary file and gives its bytes.
hermesExport hermesExportRaw(const std::string& hermesID, std::string& bytes);
// The turns after `after` (at most `limit` when 1 or more, never splitting
// one message's turns), from the cache or a fresh export.
hermesExport hermesChatTurns(const std::string& hermesID, int64_t after, int64_t limit, uint64_t ptySeq);
// The page rule of hermesChatTurns on a list of turns.
std::vector<chatTurn> hermesPage(const std::vector<chatTurn>& turns, int64_t after, int64_t limit);

// Tests: an empty cache, once no export runs.
void hermesCacheClearForTest();

}  // namespace chat
