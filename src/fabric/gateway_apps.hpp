#pragma once
// The first-party apps of the ecosystem gateway and the task types each may
// submit.
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/result.hpp"

namespace fabric {

// Trimmed, lower-cased, one trailing ".dev" removed: the key of the table.
std::string normalizeGatewayAppID(std::string_view id);
// The X-Tarvik-App-ID header, trimmed and lower-cased (a ".dev" ending kept,
// so development builds keep their tasks apart); "unrecognized ecosystem
// app" when its normalised form is not in the table.
util::Result<std::string> gatewayAppID(const net::Request& r);
bool gatewayTaskAllowed(std::string_view appID, std::string_view taskType);

}  // namespace fabric
