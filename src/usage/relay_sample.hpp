#pragma once
#include "net/http.hpp"

namespace usage {

// "/api/relay/sample": a client reports the transport it used, the round
// trip it measured and whether it reconnected. Always answers {"ok":true}.
void handleRelaySample(net::ResponseWriter& w, net::Request& r);

}  // namespace usage
