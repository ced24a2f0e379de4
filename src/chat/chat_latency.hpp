#pragma once
// Chat latency samples reported by clients: one JSON line each in
// "chat-latency.jsonl" (only ever appended to), and the percentile report the
// "diag chat-latency" command prints.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/json_fwd.hpp"

namespace chat {

struct chatLatencySample {
  std::string at;
  std::string sessionID;
  int64_t turns = 0;
  int64_t bytes = 0;
  int64_t serverLagMs = 0;
  int64_t clientRttMs = 0;
  int64_t totalMs = 0;
  std::string channel;
  std::string note;
};

ordered_json toJSON(const chatLatencySample& s);
// Decodes one sample object; false on a wrong type or a non-object.
bool chatLatencyFromJSON(const json& v, chatLatencySample& out);

std::string chatLatencyPath();
// A client time below 0 or above ten minutes becomes 0 and the note says so.
void chatLatencyCheckClientTime(chatLatencySample& s);
// Fills "at" when blank and "total_ms", then appends one line; "" or the error.
std::string appendChatLatency(chatLatencySample s);
// (samples in file order, error); a missing file is an error too.
std::pair<std::vector<chatLatencySample>, std::string> readChatLatency();
int64_t percentileMS(const std::vector<int64_t>& values, double fraction);
std::string chatLatencyReport(const std::vector<chatLatencySample>& samples);
// Prints the report; the exit status (1 with no samples or a read error).
int runChatLatencyDiag();

}  // namespace chat
