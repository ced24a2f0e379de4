/*
 * Reads a request body under a size cap and splits it into decoded members and raw payload text.
 * readTaskRequest and readEvidenceRequest both go through readFabricBody and fold every failure
 * into nullopt, so callers need a single 400 answer.
 */
#include "api/fabric/fabric_request.hpp"

#include "fabric/fabric_json.hpp"

namespace api {

namespace {
constexpr size_t kTaskCap = 256 << 10;
constexpr size_t kEvidenceCap = 512 << 10;
}  // namespace

std::optional<FabricBody> readFabricBody(net::Request& r, size_t cap) {
  auto body = r.readBody(cap);
  if (!body) return std::nullopt;
  auto doc = util::jsonDecodeFirst(*body);
  // A null body passes and reads as an object without members, so the callers' fields come out
  // empty.
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  return FabricBody{std::move(*body), std::move(*doc)};
}

std::string rawFabricMember(const FabricBody& b, std::string_view key) {
  // Taken from the received text and not from the decoded document, because encoding again could
  // change spacing or number spelling.
  auto raw = fabric::rawMember(b.text, key);
  return raw ? std::string(*raw) : std::string();
}

std::optional<FabricTaskRequest> readTaskRequest(net::Request& r) {
  // An exception while picking out members is treated like an unreadable body.
  try {
    auto body = readFabricBody(r, kTaskCap);
    if (!body) return std::nullopt;
    FabricTaskRequest t;
    t.type = util::jstr(body->doc, "type").value_or("");
    t.target = util::jstr(body->doc, "target").value_or("");
    t.payload = rawFabricMember(*body, "payload");
    return t;
  } catch (const std::exception&) { return std::nullopt; }
}

std::optional<FabricEvidenceRequest> readEvidenceRequest(net::Request& r) {
  try {
    auto body = readFabricBody(r, kEvidenceCap);
    if (!body) return std::nullopt;
    FabricEvidenceRequest e;
    e.taskID = util::jstr(body->doc, "task_id").value_or("");
    e.kind = util::jstr(body->doc, "kind").value_or("");
    e.payload = rawFabricMember(*body, "payload");
    return e;
  } catch (const std::exception&) { return std::nullopt; }
}

}  // namespace api
