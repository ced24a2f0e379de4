#pragma once
// The capability manifest: which features this agent offers and where its
// main endpoints live, for clients to test before they use them.
#include <string>
#include <vector>

#include "net/http.hpp"

namespace api {

// The fixed names every manifest carries.
const std::vector<std::string>& baseCapabilityNames();
// The fixed names and the MCP names that apply now, sorted by bytes.
std::vector<std::string> currentCapabilityNames();
// "/api/v1/capabilities" and "/api/capabilities", any method.
void handleCapabilityManifest(net::ResponseWriter& w, net::Request& r);

}  // namespace api
