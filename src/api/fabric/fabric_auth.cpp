#include "api/fabric/fabric_auth.hpp"

#include <algorithm>

#include "api/auth.hpp"
#include "fabric/fabric_grants.hpp"

namespace api {

bool requireFabricAdmin(net::ResponseWriter& w, const net::Request& r) {
  if (callerMayAdminDevices(r)) return true;
  net::httpError(w, "fabric admin not permitted", 403);
  return false;
}

std::optional<fabric::fabricGrant> fabricAuthorize(net::ResponseWriter& w, const net::Request& r,
                                                   const std::vector<std::string>& scopes) {
  std::string addr = clientIP(r);
  if (authLocked(addr)) {
    net::httpError(w, "too many attempts", 429);
    return std::nullopt;
  }
  auto grant = fabric::fabricStore()->authenticate(fabric::fabricBearer(r));
  bool ok = grant.has_value();
  if (ok && !scopes.empty()) {
    const auto& caps = grant->Capabilities;
    ok = std::any_of(scopes.begin(), scopes.end(),
                     [&](const std::string& s) { return std::find(caps.begin(), caps.end(), s) != caps.end(); });
  }
  authRecord(addr, ok);
  if (ok) return grant;
  authTarpit(w);
  net::httpError(w, "fabric scope denied", 403);
  return std::nullopt;
}

}  // namespace api
