#pragma once
// Grant tokens and the "Fabric" authorisation scheme.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace fabric {

// SHA-256 of the whole token text, lower-case hex.
std::string hashFabricToken(std::string_view token);
// The token after "Fabric " (scheme word case-sensitive), trimmed; "" when
// the request carries none.
std::string fabricBearer(const net::Request& r);

}  // namespace fabric
