#pragma once
// The hook endpoint: harness hooks (through `agent hook-emit`, or any sender
// that posts the same JSON) report approvals, finished turns, errors, status
// changes and sub-agents for a session. A report moves the session's turn
// state, writes a run-ledger line when a turn ends, and raises one notifier
// event, which is the answer. A session that sent one report is
// hook-managed from then on: the reply watcher leaves it alone.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/result.hpp"

namespace session {
class Manager;
}

namespace notify {

class notifier;

// Largest hook request body accepted; the fields are short texts.
inline constexpr size_t kHookBodyCap = 64u << 10;
// Time-to-live values above this are clamped (a day-long approval is already
// more than anyone waits; larger values would overflow the expiry time).
inline constexpr int64_t kHookMaxTTLSeconds = 30LL * 24 * 3600;

struct hookRequest {
  std::string Session;
  std::string Type;
  std::string Summary;
  std::string Tool;
  std::string Risk;
  std::string ArgPreview;
  int64_t TTL = 0;
  std::string Parent;
  std::string Agent;
  std::string State;
  int64_t Depth = 0;
  std::string TranscriptPath;
  // The harness's own id of the conversation ("harness_session_id"): the
  // session whose transcript it names is the one the report is about.
  std::string HarnessSessionId;
};

// Decodes a hook request body: the first JSON value only, keys matched
// without regard to case, unknown keys ignored; an empty body (or null) is
// an empty request. An error for anything else that is not an object of the
// right member types.
util::Result<hookRequest> decodeHookRequest(std::string_view body);

// "status" + done/completed -> "done"; "status" + error/failed/timed_out ->
// "error"; the known types as themselves; anything else "info".
std::string normalizeHookEventType(std::string_view type, std::string_view state);

// Called after the run-ledger line of every "done" report that names a
// session, with the session id and the summary as recorded. The task fabric
// (above this layer) installs it to complete the task bound to the session;
// without one nothing more happens. Set during start-up.
using HookDoneHandler = std::function<void(const std::string& sessionId, const std::string& summary)>;
void setHookDoneHandler(HookDoneHandler f);

// The handler body over a given notifier (tests use their own).
void serveHook(notifier& n, session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/hook" over the process's notifier.
void handleHook(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace notify
