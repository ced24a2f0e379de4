#pragma once
// The audit log: security-relevant actions of every subsystem, newest 500 in
// memory, flushed to "audit.json" every 30 s and at exit, older entries
// moved to "audit.spill.jsonl" beside it.
#include <cstdint>
#include <memory>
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

// The audit log over one file ("audit.json" by default) and the spill beside
// it. The file is shared by every process of the agent; each process keeps
// its own window and merges it into the file when it saves.
class AuditLog {
 public:
  explicit AuditLog(std::string path);
  // Stops the flush timer; unsaved entries are not written (the owner calls
  // shutdown first when it wants them kept).
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::string& path() const;
  std::string spillPath() const;

  // Records one entry. Never fails; loads the log on the first call and
  // starts the flush timer.
  void record(const std::string& action, const std::string& detail, const std::string& clientAddr);
  // Copy of the in-memory log, oldest first.
  std::vector<auditEntry> entries();
  // Every entry of the spill file (older generation first).
  std::vector<auditEntry> spillEntries();
  // Writes unsaved entries now (merged with what other processes wrote).
  void flushNow();
  // Stops the flush timer and writes what is pending.
  void shutdown();
  // Loads the log (on the first call) and starts the flush timer; `record`
  // does it too.
  void start();

  // Removes every entry, in memory, in the file and in the spill, and says
  // how many there were in each.
  struct Erased {
    size_t buffered = 0;
    int spilled = 0;
  };
  Erased erase();

  // Runs `shutdown` when the process exits normally. The log must then
  // live as long as the process.
  void shutdownAtExit();

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// The file path: "QUORVEL_BETA_AUDIT", else "audit.json" in the base state
// folder; the spill lies beside it.
std::string auditPath();
std::string auditSpillPath();

// The entries as the log's JSON form (oldest first, as given).
ordered_json auditEntriesJSON(const std::vector<auditEntry>& list);

}  // namespace identity
