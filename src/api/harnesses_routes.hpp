#pragma once
// "/api/harnesses" (the harness list for clients) and
// "/api/harnesses/install" (stores a custom harness).
#include "net/http.hpp"

namespace api {

void handleHarnesses(net::ResponseWriter& w, net::Request& r);
void handleHarnessInstall(net::ResponseWriter& w, net::Request& r);
// Gives the harness registry the session host's tool map, shell list and
// environment key rule (idempotent).
void installHarnessHost();

}  // namespace api
