#pragma once
// The main device of the fleet as "/api/fleet/main-device" shows and changes
// it (the store: identity/main_device.hpp).
#include "identity/main_device.hpp"
#include "net/http.hpp"
#include "util/json_fwd.hpp"

namespace api {

// {"agent_pub": stored key or this PC's own, "configured", "updated"}.
json mainDeviceView(const identity::mainDeviceStore& s);

void handleFleetMainDeviceStore(identity::mainDeviceStore& s, net::ResponseWriter& w, net::Request& r);
void handleFleetMainDevice(net::ResponseWriter& w, net::Request& r);

}  // namespace api
