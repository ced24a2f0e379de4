#pragma once
// The two access rules of the fabric routes: fabric admin (owner or trusted
// device token) for the owner's side, and the "Fabric" grant token with a
// scope for the apps' side.
#include <optional>
#include <string>
#include <vector>

#include "fabric/fabric_store.hpp"
#include "net/http.hpp"

namespace api {

// True for the owner token or a trusted device's token; otherwise answers
// 403 "fabric admin not permitted". Never looks at grant tokens.
bool requireFabricAdmin(net::ResponseWriter& w, const net::Request& r);

// The grant of the request's Fabric token when it holds one of `scopes`
// (any grant when `scopes` is empty). Otherwise answers 429 (locked out) or,
// after the failure delay, 403 "fabric scope denied"; every attempt counts
// towards the address's lockout.
std::optional<fabric::fabricGrant> fabricAuthorize(fabric::fabricStoreT& store, net::ResponseWriter& w,
                                                   const net::Request& r, const std::vector<std::string>& scopes);

}  // namespace api
