#pragma once
// The fleet-facing routes of one PC: GET "/api/whoami" (the host report a
// client lists this PC by) and POST "/api/fleet/broadcast" (one command line
// in a new shell session here, planned first and run only when confirmed).
#include <string>

#include "net/http.hpp"
#include "util/json_fwd.hpp"

namespace session {
class Manager;
}

namespace api {

inline constexpr size_t kBroadcastSessionLimit = 32;

// QUORVEL_BETA_FLEET_ROLE trimmed, else "host".
std::string fleetRole();
// "amd64" or "arm64" (else the machine name uname gives).
std::string hostArch();
// "broadcast: <cmd>", cut to 60 characters and "…" when longer.
std::string broadcastTitle(const std::string& cmd);

ordered_json hostReport(session::Manager& m);

void handleWhoami(session::Manager& m, net::ResponseWriter& w, net::Request& r);
void handleFleetBroadcast(session::Manager& m, net::ResponseWriter& w, net::Request& r);

}  // namespace api
