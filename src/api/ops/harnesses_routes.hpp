#pragma once
// The harness registry's routes: the list for clients, installing a custom
// harness, probing a local model server, and the Hermes providers.
#include "net/http.hpp"

namespace api {

void handleHarnesses(net::ResponseWriter& w, net::Request& r);
void handleHarnessInstall(net::ResponseWriter& w, net::Request& r);
// "/api/harnesses/probe": tries a local model server address without
// saving anything.
void handleHarnessProbe(net::ResponseWriter& w, net::Request& r);
// "/api/hermes/models": the Hermes provider groups.
void handleHermesModels(net::ResponseWriter& w, net::Request& r);
// Gives the harness registry the session host's tool map, shell list and
// environment key rule (idempotent).
void installHarnessHost();

}  // namespace api
