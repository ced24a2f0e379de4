/*
 * Turns a run event into one JSON object and appends it to the ledger file, filling in the time on
 * its own copy of the entry.
 */
#include "session/run_ledger.hpp"

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"
#include "util/statepaths.hpp"
#include "util/timefmt.hpp"

namespace session {

ordered_json runLedgerEntry::toJSON() const {
  ordered_json j = ordered_json::object();
  j["ts"] = TS;
  j["event"] = Event;
  j["run_id"] = RunID;
  j["session_id"] = SessionID;
  // An empty value writes no key at all, so a reader must take a missing key as empty; the four
  // keys above are written even when empty.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("harness_id", HarnessID);
  opt("model", Model);
  opt("role", Role);
  opt("parent_run_id", ParentRunID);
  opt("cwd", Cwd);
  opt("outcome", Outcome);
  if (ApprovalCountWindow != 0) j["approval_count_window"] = ApprovalCountWindow;
  opt("transcript_path", TranscriptPath);
  opt("summary_excerpt", SummaryExcerpt);
  return j;
}

std::string runLedgerPath() { return util::joinPath(util::baseStateDir(), "run_ledger.jsonl"); }

void appendRunLedger(runLedgerEntry e) {
  if (e.TS.empty()) e.TS = util::rfc3339Nano(util::now());
  util::appendJSONLSync(runLedgerPath(), e.toJSON());
}

}  // namespace session
