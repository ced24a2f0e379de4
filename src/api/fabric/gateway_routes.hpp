#pragma once
// The ecosystem gateway: the maker's own apps, named by X-Tarvik-App-ID,
// submit tasks and write evidence with an owner or device token.
#include "fabric/fabric_store.hpp"
#include "net/http.hpp"

namespace api {

void handleEcosystemGatewayTasks(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);
void handleEcosystemGatewayEvidence(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r);

}  // namespace api
