#pragma once
// Latency samples of submits: from the submit to its Enter, from the Enter to
// the first console output, and from the Enter to the settling of the turn.
// Only the latest sample of a session exists; it lives under the session lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace session {

struct SessionLatency {
  uint64_t Revision = 0;                 // "revision"
  std::string SubmitID;                  // "submit_id", left out when empty
  int64_t PCSubmitMS = 0;                // "pc_submit_ms"
  std::optional<int64_t> FirstOutputMS;  // "terminal_first_output_ms"
  std::optional<int64_t> TurnSettledMS;  // "turn_settled_ms"
  std::string SettledState;              // "settled_state", left out when empty
  std::string MeasuredAt;                // "measured_at", left out when empty
};

// The sample still being measured.
struct sessionLatencyPending {
  std::string submitID;
  util::WallTime enterAt;
};

// The sample's keys in their fixed order (the agent-run view reports it too).
ordered_json latencyJSON(const SessionLatency& l);
// The control frame: "type" = "latency" followed by the sample's keys.
std::string latencyFrame(const SessionLatency& l);

// Whole milliseconds from start to t; 0 when start is the zero time point or
// t is before start.
int64_t nonNegativeMillis(util::WallTime t, util::WallTime start);

// The three latency fields of a session and the rules that change them. Each
// change returns true when the sample changed (and a frame is due).
struct LatencyBook {
  std::optional<sessionLatencyPending> pending;  // latencyPending
  SessionLatency last;                           // latencyLast
  uint64_t rev = 0;                              // latencyRev

  // Opens a new sample at the Enter; returns the milliseconds from submit to
  // Enter.
  int64_t start(const std::string& submitID, util::WallTime submittedAt, util::WallTime enterAt);
  bool captureFirstOutput(util::WallTime now);
  bool settle(std::string_view state, util::WallTime now);
};

}  // namespace session
