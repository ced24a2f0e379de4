#pragma once
// The task fabric's HTTP routes ("/api/v1/fabric/..."): apps, grants, the
// Fabric-token whoami, tasks and evidence for apps, and the owner's claim,
// completion, task list, metrics and events. The launch route lives with
// the launch (fabric_launch.hpp).
#include "fabric/fabric_store.hpp"
#include "net/http.hpp"

namespace api {

void handleFabricApps(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricGrants(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricGrantRevoke(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricWhoami(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricTasks(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricEvidence(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricTaskClaim(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricTaskComplete(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricMetrics(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricTasksAdmin(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleFabricEvents(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);

}  // namespace api
