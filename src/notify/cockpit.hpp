#pragma once
// The cockpit: one call that gives an attention dashboard every session's
// state, its open events, its last finished summary and its context use.
#include "net/http.hpp"
#include "notify/event_routes.hpp"
#include "util/json_fwd.hpp"

namespace session {
class Manager;
}

namespace notify {

class notifier;

// {"global": [...] or null, "sessions": [...]}.
ordered_json cockpitDocument(notifier& n, session::Manager& m, const CLIStateMap& cli);

void serveCockpit(notifier& n, session::Manager& m, net::ResponseWriter& w, net::Request& r);
void handleCockpit(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace notify
