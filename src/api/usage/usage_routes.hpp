#pragma once
// The transport health and transfer volume routes.
#include "net/http.hpp"

namespace api {

// "/api/usage/relay?days=N" (1..90, else 30): the transport health summary.
void handleUsageRelay(net::ResponseWriter& w, net::Request& r);
// "/api/usage/transfer": this month's transfer counters by device.
void handleUsageTransfer(net::ResponseWriter& w, net::Request& r);

}  // namespace api
