#pragma once
// Lifecycle posts: when switched on ("SKARVEL_ENABLED"), the start, end and
// resume of every session with a workspace folder is reported to the local
// workspace service as one small JSON POST on a thread of its own. Fire and
// forget: nothing the service answers changes the agent, nothing is retried.
#include <string>

#include "util/json_fwd.hpp"

namespace notify {

bool skarvelEnabled();
bool skarvelSharedWorkspace();
// "SKARVEL_API_URL" without trailing "/", else "http://127.0.0.1:9208".
std::string skarvelBaseURL();

// The report object ("actor", "event", "session_id", "shared_workspace",
// "workspace").
json skarvelLifecycleReport(const std::string& event, const std::string& workspace, const std::string& sessionID,
                            const std::string& actor);

// event: "session_start", "session_end" or "session_resume"; returns at once.
void emitSkarvelLifecycle(const std::string& event, const std::string& workspace, const std::string& sessionID,
                          const std::string& actor);
// POSTs `body` to the service's `path` on a new thread (8 s deadline).
void postSkarvelAsync(const std::string& path, const json& body, const std::string& label);

}  // namespace notify
