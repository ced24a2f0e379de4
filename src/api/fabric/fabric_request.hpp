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

// A task submission: "type", "target" and the raw "payload", read through
// the 256 KiB cap of task bodies. nullopt for any body that cannot be read
// or decoded (the caller answers "bad task").
struct FabricTaskRequest {
  std::string type, target, payload;
};
std::optional<FabricTaskRequest> readTaskRequest(net::Request& r);

// An evidence record: "task_id", "kind" and the raw "payload", read through
// the 512 KiB cap of evidence bodies (the caller answers "bad evidence").
struct FabricEvidenceRequest {
  std::string taskID, kind, payload;
};
std::optional<FabricEvidenceRequest> readEvidenceRequest(net::Request& r);

}  // namespace api
