#pragma once
// "/api/diag": clients post what they believe they show; any other method
// answers the diagnostics document (their reports beside the agent's view).
#include "net/http.hpp"

namespace session {
class Manager;
}

namespace api {

void handleDiag(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api
