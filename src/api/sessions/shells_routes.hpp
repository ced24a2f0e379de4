#pragma once
// "/api/shells" (the shells a new session can run) and "/api/hostcaps" (a
// description of this host).
#include "net/http.hpp"

namespace api {

void handleShells(net::ResponseWriter& w, net::Request& r);
void handleHostcaps(net::ResponseWriter& w, net::Request& r);

}  // namespace api
