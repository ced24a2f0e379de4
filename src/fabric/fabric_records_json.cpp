#include "fabric/fabric_records_json.hpp"

#include <nlohmann/json.hpp>

namespace fabric {

namespace {

// Raw values were checked when they were stored; a value that no longer
// parses (edited file) shows as null rather than failing the answer.
ordered_json rawValue(const std::string& raw) {
  try {
    return ordered_json::parse(raw);
  } catch (const std::exception&) {
    return nullptr;
  }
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
  ordered_json j = ordered_json::object();
  j["id"] = g.ID;
  j["app_id"] = g.AppID;
  j["capabilities"] = g.Capabilities;
  j["token_hash"] = g.TokenHash;
  j["created_at"] = g.CreatedAt;
  j["expires_at"] = g.ExpiresAt;
  if (g.Revoked) j["revoked"] = true;
  return j;
}

ordered_json grantListItemJSON(const fabricGrant& g) {
  ordered_json j = ordered_json::object();
  j["id"] = g.ID;
  j["app_id"] = g.AppID;
  j["capabilities"] = g.Capabilities;
  j["created_at"] = g.CreatedAt;
  j["expires_at"] = g.ExpiresAt;
  j["revoked"] = g.Revoked;
  return j;
}

ordered_json taskJSON(const fabricTask& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.ID;
  j["app_id"] = t.AppID;
  j["type"] = t.Type;
  if (!t.Target.empty()) j["target"] = t.Target;
  j["payload"] = t.Payload.empty() ? ordered_json(nullptr) : rawValue(t.Payload);
  j["status"] = t.Status;
  if (!t.Result.empty()) j["result"] = rawValue(t.Result);
  if (!t.EvidenceIDs.empty()) j["evidence_ids"] = t.EvidenceIDs;
  if (!t.RunID.empty()) j["run_id"] = t.RunID;
  if (!t.IdempotencyKey.empty()) j["idempotency_key"] = t.IdempotencyKey;
  if (!t.RequestSHA256.empty()) j["request_sha256"] = t.RequestSHA256;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
  return j;
}

ordered_json evidenceJSON(const fabricEvidence& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["app_id"] = e.AppID;
  if (!e.TaskID.empty()) j["task_id"] = e.TaskID;
  j["kind"] = e.Kind;
  j["payload"] = e.Payload.empty() ? ordered_json(nullptr) : rawValue(e.Payload);
  j["sha256"] = e.SHA256;
  if (!e.IdempotencyKey.empty()) j["idempotency_key"] = e.IdempotencyKey;
  j["created_at"] = e.CreatedAt;
  return j;
}

ordered_json taskAdminItemJSON(const fabricTask& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.ID;
  j["app_id"] = t.AppID;
  j["type"] = t.Type;
  if (!t.Target.empty()) j["target"] = t.Target;
  j["status"] = t.Status;
  if (!t.RunID.empty()) j["run_id"] = t.RunID;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
  return j;
}

}  // namespace fabric
