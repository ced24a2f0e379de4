/*
 * Measures one submit at a time and turns the result into JSON. A sample opens at start, may take
 * a first output time, and closes at settle; both later times count from the Enter. Each change
 * raises the revision, which runs on across samples, so a reader can tell newer data from older.
 */
#include "session/latency.hpp"

#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace session {

namespace {
void putFields(ordered_json& o, const SessionLatency& l) {
  o["revision"] = l.Revision;
  if (!l.SubmitID.empty()) o["submit_id"] = l.SubmitID;
  o["pc_submit_ms"] = l.PCSubmitMS;
  if (l.FirstOutputMS) o["terminal_first_output_ms"] = *l.FirstOutputMS;
  if (l.TurnSettledMS) o["turn_settled_ms"] = *l.TurnSettledMS;
  if (!l.SettledState.empty()) o["settled_state"] = l.SettledState;
  if (!l.MeasuredAt.empty()) o["measured_at"] = l.MeasuredAt;
}
}  // namespace

ordered_json latencyJSON(const SessionLatency& l) {
  ordered_json o = ordered_json::object();
  putFields(o, l);
  return o;
}

std::string latencyFrame(const SessionLatency& l) {
  ordered_json o = ordered_json::object();
  o["type"] = "latency";
  putFields(o, l);
  return util::jsonEncode(o);
}

// Fractions are dropped: a gap of 1.9 ms gives 1.
int64_t nonNegativeMillis(util::WallTime t, util::WallTime start) {
  if (start == util::WallTime{} || t < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
}

int64_t LatencyBook::start(const std::string& submitID, util::WallTime submittedAt, util::WallTime enterAt) {
  int64_t ms = nonNegativeMillis(enterAt, submittedAt);
  rev++;
  pending = sessionLatencyPending{submitID, enterAt};
  last = SessionLatency{};
  last.Revision = rev;
  last.SubmitID = submitID;
  last.PCSubmitMS = ms;
  last.MeasuredAt = util::rfc3339Nano(enterAt);
  return ms;
}

bool LatencyBook::captureFirstOutput(util::WallTime now) {
  // Only the first output after the Enter counts; later calls leave the sample and its revision
  // alone.
  if (!pending || last.SubmitID != pending->submitID || last.FirstOutputMS) return false;
  last.FirstOutputMS = nonNegativeMillis(now, pending->enterAt);
  rev++;
  last.Revision = rev;
  return true;
}

bool LatencyBook::settle(std::string_view state, util::WallTime now) {
  if (!pending || last.SubmitID != pending->submitID || last.TurnSettledMS) return false;
  last.TurnSettledMS = nonNegativeMillis(now, pending->enterAt);
  last.SettledState = std::string(state);
  rev++;
  last.Revision = rev;
  // With nothing pending, output that arrives after the settling is not recorded, and a second
  // settle returns false until start opens another sample.
  pending.reset();
  return true;
}

}  // namespace session
