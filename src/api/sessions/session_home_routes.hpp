#pragma once
// "/api/prefs" (the session home policy) and "/api/sessions/{id}/home" (one
// session's home view).
#include "net/http.hpp"

namespace session {
class Manager;
}

namespace api {

// GET: the policy, the choices and the default. PUT or POST: stores a new
// policy ({"session_home_policy": ...}, 4 KiB cap).
void handlePrefs(net::ResponseWriter& w, net::Request& r);
// PATCH or POST {"home": "terminal"|"chat"|"both"}: sets the session's home
// by hand; "chat" and "both" only for a session whose conversation the chat
// view can read (409 otherwise).
void handleSessionHome(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api
