#pragma once
// The audit log: security-relevant actions of every subsystem, newest 500 in
// memory, flushed to "audit.json" every 30 s and at exit, older entries
// moved to "audit.spill.jsonl" beside it.
#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace identity {

struct auditEntry {
  std::string Action;
  std::string Detail;
  std::string IP;
  std::string Created;
  bool operator==(const auditEntry&) const = default;
};

// Records one entry. Never fails; loads the log on the first call of the
// process and starts the flush thread.
void audit(const std::string& action, const std::string& detail, const std::string& clientAddr);

std::string auditPath();
std::string auditSpillPath();

// Copy of the in-memory log, oldest first.
std::vector<auditEntry> auditEntries();
// Every entry of the spill file (older generation first).
std::vector<auditEntry> auditSpillEntries();
// Writes unsaved entries now (merged with what other processes wrote).
void auditFlushNow();
// Stops the flush thread and writes what is pending: the durable host's
// shutdown calls it; normal exit runs it too.
void auditShutdown();
// Loads the log (on the first call of the process) and starts the flush
// thread; `audit` does it too.
void auditStart();
// The entries as the log's JSON form (oldest first, as given).
ordered_json auditEntriesJSON(const std::vector<auditEntry>& list);

// Removes every entry, in memory, in the file and in the spill, and says
// how many there were in each.
struct AuditErased {
  size_t buffered = 0;
  int spilled = 0;
};
AuditErased auditErase();

// Tests: stop the flush thread and forget every in-memory entry, so the
// next `audit` loads afresh (from the paths the environment then names).
void auditResetForTest();

}  // namespace identity
