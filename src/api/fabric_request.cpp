/*
 * Reads a capped request body once and keeps its text beside the parsed value, so a member can
 * later be cut from the original bytes instead of being serialized again.
 */
#include "api/fabric_request.hpp"

#include "fabric/fabric_json.hpp"

namespace api {

std::optional<FabricBody> readFabricBody(net::Request& r, size_t cap) {
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  auto doc = util::jsonDecodeFirst(*body);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  return FabricBody{std::move(*body), std::move(*doc)};
}

std::string rawFabricMember(const FabricBody& b, std::string_view key) {
  auto raw = fabric::rawMember(b.text, key);
  return raw ? std::string(*raw) : std::string();
}

}  // namespace api
