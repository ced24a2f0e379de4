#include "api/ops/health.hpp"

#include "net/reply.hpp"
#include "ops/buildstamp.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"
#include "util/runtime_info.hpp"

namespace api {

void handleHealth(session::Manager& m, net::ResponseWriter& w, net::Request& r) {
  // Taking the list touches the manager's lock: a host whose table is wedged
  // does not report itself healthy.
  (void)m.List();
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write("{\"ok\":true,\"boot\":\"" + util::bootID() + "\"}");
}

void handleRuntimeBuild(net::ResponseWriter& w, net::Request& r) {
  net::writeJSONNoStore(w, ops::runtimeStaleness(ops::agentSourceRoot()).toJSON());
}

}  // namespace api
