#pragma once
// The companion daemon bridge: status, one JPEG frame and pointer input of
// the companion app's daemon on this PC, relayed for paired callers. The
// daemon is only ever reached on loopback; input needs a five-minute lease
// bound to the caller's token.
#include <string>

#include "identity/stores.hpp"
#include "net/mux.hpp"

namespace api {

// The daemon's base URL: TARVIK_TREVASK_URL cut to scheme, host and port
// when it names a loopback host over http(s) without user information;
// "http://127.0.0.1:8771" otherwise.
std::string trevaskDevBaseURL();
// TREVASK_AUTH_TOKEN, else the token file (TARVIK_TREVASK_AUTH_TOKEN_FILE,
// by default "trevask/.auth_token" under XDG_CONFIG_HOME or ~/.config);
// "" when none.
std::string trevaskDevAuthToken();

void handleTrevaskDevStatus(net::ResponseWriter& w, net::Request& r);
void handleTrevaskFrame(net::ResponseWriter& w, net::Request& r);
void handleTrevaskControlLease(net::ResponseWriter& w, net::Request& r);
void handleTrevaskInput(net::ResponseWriter& w, net::Request& r);

// Registers the four companion routes behind the token check, with
// `stores` on their requests.
void registerSuperRoutes(net::Mux& mux, const identity::StoresPtr& stores);

// Forgets every lease (tests).
void trevaskResetLeasesForTest();
// Waits (5 s at most) until the daemon notices in flight have ended (tests).
void trevaskWaitNotifiesForTest();

}  // namespace api
