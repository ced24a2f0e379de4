/*
 * Gates fabric routes, either by device-admin rights or by a bearer grant with a fitting scope. On
 * refusal the error reply is already written, so the caller must just return.
 */
#include "api/fabric/fabric_auth.hpp"

#include <algorithm>

#include "fabric/fabric_grants.hpp"
#include "identity/auth.hpp"

namespace api {

bool requireFabricAdmin(net::ResponseWriter& w, const net::Request& r) {
  if (identity::callerMayAdminDevices(r)) return true;
  net::httpError(w, "fabric admin not permitted", 403);
  return false;
}

std::optional<fabric::fabricGrant> fabricAuthorize(fabric::fabricStoreT& store, net::ResponseWriter& w,
                                                   const net::Request& r, const std::vector<std::string>& scopes) {
  std::string addr = identity::clientIP(r);
  // A locked address is turned away before its token is looked at.
  if (identity::authLocked(addr)) {
    net::httpError(w, "too many attempts", 429);
    return std::nullopt;
  }
  auto grant = store.authenticate(fabric::fabricBearer(r));
  bool ok = grant.has_value();
  // One matching scope is enough; an empty list admits any valid grant.
  if (ok && !scopes.empty()) {
    const auto& caps = grant->Capabilities;
    ok = std::any_of(scopes.begin(), scopes.end(),
                     [&](const std::string& s) { return std::find(caps.begin(), caps.end(), s) != caps.end(); });
  }
  // A valid grant lacking the scope counts as a failed attempt too.
  identity::authRecord(addr, ok);
  if (ok) return grant;
  identity::authTarpit(w);
  net::httpError(w, "fabric scope denied", 403);
  return std::nullopt;
}

}  // namespace api
