#pragma once
// What clients read of the notifier: the list of open events, the one-line
// server-sent event form, and the per-session CLI state (context use and
// reasoning effort) that a program outside the agent writes into
// "sessionstate/ctx_*.json".
#include <map>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "notify/event.hpp"

namespace notify {

class notifier;

// One server-sent event message: "data: <event JSON>\n\n".
void writeSSE(net::ResponseWriter& w, const Event& e);

// {"events": [...]} of the unresolved events, oldest first.
void serveEvents(notifier& n, net::ResponseWriter& w, net::Request& r);
void handleEvents(net::ResponseWriter& w, net::Request& r);

struct cliState {
  int64_t ContextPct = 0;
  std::string Effort;
  std::string UpdatedAt;  // RFC 3339 UTC; empty when unknown
};
using CLIStateMap = std::map<std::string, cliState>;

// Each state file is read through this cap; larger ones are skipped.
inline constexpr size_t kCLIStateFileCap = 64u << 10;

// Session id -> CLI state, rebuilt at most once a second (process-wide
// cache). Missing, unreadable, oversized, stale or malformed files are
// skipped.
std::shared_ptr<const CLIStateMap> loadSessionCLIState();
// Builds the map from a folder now, without the cache.
CLIStateMap readCLIStateDir(const std::string& dir);
// Tests: forget the cached map.
void resetCLIStateCacheForTest();

}  // namespace notify
