#include "fabric/fabric_records_json.hpp"

#include <nlohmann/json.hpp>

#include "fabric/fabric_json.hpp"
#include "util/json_raw.hpp"
#include "util/strings.hpp"

namespace fabric {

namespace {

// Raw values go out as the bytes they came in as (numbers beyond a
// double's precision and member order included). They were checked when
// stored or loaded; one that is not a JSON value any more shows as null
// rather than breaking the answer.
ordered_json rawValue(const std::string& raw) {
  std::string_view text = util::trimSpace(raw);
  if (!validJSON(text)) return nullptr;
  return util::jsonRawValue(text);
}

// A stored payload: null when there is none.
ordered_json payloadValue(const std::string& raw) { return raw.empty() ? ordered_json(nullptr) : rawValue(raw); }

// Members left out when empty.
void putIfAny(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putIfAny(ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// The members every form of a grant begins with.
ordered_json grantHead(const fabricGrant& g) {
  ordered_json j = ordered_json::object();
  j["id"] = g.ID;
  j["app_id"] = g.AppID;
  j["capabilities"] = g.Capabilities;
  return j;
}

// The members every form of a task begins with, and its two times.
ordered_json taskHead(const fabricTask& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.ID;
  j["app_id"] = t.AppID;
  j["type"] = t.Type;
  putIfAny(j, "target", t.Target);
  return j;
}
void putTaskTimes(ordered_json& j, const fabricTask& t) {
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
}

}  // namespace

ordered_json appJSON(const fabricApp& a) {
  ordered_json j = ordered_json::object();
  j["app_id"] = a.AppID;
  j["name"] = a.Name;
  j["version"] = a.Version;
  j["public_key"] = a.PublicKey;
  j["capabilities"] = a.Capabilities;
  j["registered_at"] = a.RegisteredAt;
  return j;
}

ordered_json grantJSON(const fabricGrant& g) {
  ordered_json j = grantHead(g);
  j["token_hash"] = g.TokenHash;
  j["created_at"] = g.CreatedAt;
  j["expires_at"] = g.ExpiresAt;
  if (g.Revoked) j["revoked"] = true;
  return j;
}

ordered_json grantListItemJSON(const fabricGrant& g) {
  ordered_json j = grantHead(g);
  j["created_at"] = g.CreatedAt;
  j["expires_at"] = g.ExpiresAt;
  j["revoked"] = g.Revoked;
  return j;
}

ordered_json taskJSON(const fabricTask& t) {
  ordered_json j = taskHead(t);
  j["payload"] = payloadValue(t.Payload);
  j["status"] = t.Status;
  if (!t.Result.empty()) j["result"] = rawValue(t.Result);
  putIfAny(j, "evidence_ids", t.EvidenceIDs);
  putIfAny(j, "run_id", t.RunID);
  putIfAny(j, "idempotency_key", t.IdempotencyKey);
  putIfAny(j, "request_sha256", t.RequestSHA256);
  putTaskTimes(j, t);
  return j;
}

ordered_json tasksJSON(const std::vector<fabricTask>& tasks) {
  ordered_json list = ordered_json::array();
  for (const auto& t : tasks) list.push_back(taskJSON(t));
  return list;
}

ordered_json evidenceJSON(const fabricEvidence& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["app_id"] = e.AppID;
  putIfAny(j, "task_id", e.TaskID);
  j["kind"] = e.Kind;
  j["payload"] = payloadValue(e.Payload);
  j["sha256"] = e.SHA256;
  putIfAny(j, "idempotency_key", e.IdempotencyKey);
  j["created_at"] = e.CreatedAt;
  return j;
}

ordered_json taskAdminItemJSON(const fabricTask& t) {
  ordered_json j = taskHead(t);
  j["status"] = t.Status;
  putIfAny(j, "run_id", t.RunID);
  putTaskTimes(j, t);
  return j;
}

}  // namespace fabric
