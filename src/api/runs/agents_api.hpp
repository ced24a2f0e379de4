#pragma once
// The agent run routes: creation and listing, events, inspection, the
// sub-agent tree, run actions, and the live agents WebSocket.
#include "net/http.hpp"

namespace session {
class Manager;
}

namespace api {

void handleAgentRuns(session::Manager& m, net::ResponseWriter& w, net::Request& r);
void handleAgentEvents(session::Manager& m, net::ResponseWriter& w, net::Request& r);
void handleAgentInspect(session::Manager& m, net::ResponseWriter& w, net::Request& r);
void handleAgentTree(session::Manager& m, net::ResponseWriter& w, net::Request& r);
void handleAgentActions(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/ws/agents": authenticates itself (as the attach route does), then the
// runs, the open events and every new event.
void handleAgentWS(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api
