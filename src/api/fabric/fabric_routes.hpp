#pragma once
// The task fabric's HTTP routes ("/api/v1/fabric/..."): apps, grants, the
// Fabric-token whoami, tasks and evidence for apps, and the owner's claim,
// completion, task list, metrics and events. The launch route lives with
// the launch (fabric_launch.hpp).
#include "net/http.hpp"

namespace api {

void handleFabricApps(net::ResponseWriter& w, net::Request& r);
void handleFabricGrants(net::ResponseWriter& w, net::Request& r);
void handleFabricGrantRevoke(net::ResponseWriter& w, net::Request& r);
void handleFabricWhoami(net::ResponseWriter& w, net::Request& r);
void handleFabricTasks(net::ResponseWriter& w, net::Request& r);
void handleFabricEvidence(net::ResponseWriter& w, net::Request& r);
void handleFabricTaskClaim(net::ResponseWriter& w, net::Request& r);
void handleFabricTaskComplete(net::ResponseWriter& w, net::Request& r);
void handleFabricMetrics(net::ResponseWriter& w, net::Request& r);
void handleFabricTasksAdmin(net::ResponseWriter& w, net::Request& r);
void handleFabricEvents(net::ResponseWriter& w, net::Request& r);

}  // namespace api
