#pragma once
// Reading the fabric's request bodies: the route's cap, the first JSON value,
// an object (or null), and the raw text of the members kept byte for byte.
#include <optional>
#include <string>

#include "net/http.hpp"
#include "util/json.hpp"

namespace api {

struct FabricBody {
  std::string text;  // the body as received
  json doc;          // its first JSON value (an object or null)
};

// nullopt when the body is over `cap`, unreadable, not JSON or neither an
// object nor null.
std::optional<FabricBody> readFabricBody(net::Request& r, size_t cap);
// The raw text of member `key` ("" when missing).
std::string rawFabricMember(const FabricBody& b, std::string_view key);

}  // namespace api
