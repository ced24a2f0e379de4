#pragma once
// The public liveness route and the build staleness route.
#include "net/http.hpp"

namespace session {
class Manager;
}

namespace api {

// "/health", any method, no token: {"ok":true,"boot":"<boot id>"} written
// as literal text (no trailing newline), no-store. The durable-host probe
// needs only the 200.
void handleHealth(session::Manager& m, net::ResponseWriter& w, net::Request& r);
// "/api/runtime/build", any method: the build staleness record, no-store.
void handleRuntimeBuild(net::ResponseWriter& w, net::Request& r);

}  // namespace api
