#pragma once
// "/api/resume-shell": a plain shell opened in a workspace the client names
// by path or only by folder name, to pick up earlier work by hand.
#include "net/http.hpp"

namespace session {
class Manager;
}

namespace api {

void handleResumeShell(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api
