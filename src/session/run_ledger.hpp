#pragma once
// The run ledger: one line per run event (started, exited, closed, ...) in
// "run_ledger.jsonl" of the base state folder, kept as a JSON-lines ledger.
#include <cstdint>
#include <string>

#include "util/json_fwd.hpp"

namespace session {

// One line of the run ledger, members in this order; the optional ones are
// left out when empty (or 0).
struct runLedgerEntry {
  std::string TS;
  std::string Event;
  std::string RunID;
  std::string SessionID;
  std::string HarnessID;
  std::string Model;
  std::string Role;
  std::string ParentRunID;
  std::string Cwd;
  std::string Outcome;
  int64_t ApprovalCountWindow = 0;
  std::string TranscriptPath;
  std::string SummaryExcerpt;

  ordered_json toJSON() const;
};

// "run_ledger.jsonl" in the base state directory.
std::string runLedgerPath();
// Fills TS (UTC, RFC 3339 with trimmed nanoseconds) when empty, then appends.
void appendRunLedger(runLedgerEntry e);

}  // namespace session
