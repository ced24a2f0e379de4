#pragma once
// What each client believes it shows (its grid, the session it shows),
// kept beside the agent's own view of every session, so rendering
// disagreements between a phone and the console can be seen. `diag` prints
// both views from the running host.
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace session {
class Manager;
}

namespace ops {

// Sources kept at most; the one that reported least recently goes first.
inline constexpr size_t kMaxDiagSources = 64;

// Stores a report with the current time; an empty source is "web".
void recordClientDiag(std::string source, json data);
// A copy of the table: source -> {"at","source","data"}.
json snapshotClientDiag();
// Tests start from an empty table.
void resetClientDiag();

// The agent's view of every session of the manager.
json diagSessions(session::Manager& m);
// {"now","clients","sessions"}.
json diagDocument(session::Manager& m);

// RFC 3339 with fractional seconds and the local offset.
std::string localRFC3339Nano(util::WallTime t);

// The `diag` subcommand ("chat-latency" is handled by the caller).
int runDiag(const std::vector<std::string>& args);
// The text `diag` prints for a document (exposed for tests).
std::string renderDiag(const json& doc, util::WallTime now);

}  // namespace ops
