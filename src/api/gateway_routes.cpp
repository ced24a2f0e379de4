/*
 * Serves task listing, task submission and evidence writing for gateway apps on top of the fabric
 * store. A request is first tied to an app ID, and one without a usable ID gets 403 before its
 * body is read. The store calls are made under that ID, and the two writes also pass the
 * Idempotency-Key header and report whether the result is a replay. The audit entry and the reply
 * follow only once the store has accepted the write.
 */
#include "api/gateway_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/fabric_request.hpp"
#include "fabric/fabric_records_json.hpp"
#include "fabric/fabric_store.hpp"
#include "fabric/gateway_apps.hpp"
#include "net/reply.hpp"

namespace api {

namespace {
// 256 KiB for a task and 512 KiB for evidence; a longer body gets the same 400 as a malformed one.
constexpr size_t kTaskCap = 262144;
constexpr size_t kEvidenceCap = 524288;
}  // namespace

void handleEcosystemGatewayTasks(net::ResponseWriter& w, net::Request& r) {
  auto app = fabric::gatewayAppID(r);
  if (!app) {
    net::httpError(w, app.error(), 403);
    return;
  }
  if (r.method == "GET") {
    ordered_json list = ordered_json::array();
    for (const auto& t : fabric::fabricStore()->tasksForApp(*app)) list.push_back(fabric::taskJSON(t));
    ordered_json j = ordered_json::object();
    j["app_id"] = *app;
    j["schema_version"] = "1";
    j["tasks"] = std::move(list);
    net::writeJSON(w, j);
    return;
  }
  if (r.method != "POST") {
    net::httpError(w, "method", 405);
    return;
  }
  std::string type, target, payload;
  try {
    auto body = readFabricBody(r, kTaskCap);
    // Throwing here sends an unreadable body down the same path as a member of the wrong type, so
    // both answer "bad task".
    if (!body) throw util::JsonTypeError("body");
    type = util::jstr(body->doc, "type").value_or("");
    target = util::jstr(body->doc, "target").value_or("");
    payload = rawFabricMember(*body, "payload");
  } catch (const std::exception&) {
    net::httpError(w, "bad task", 400);
    return;
  }
  // The type is checked against the app's permissions before createTask, so a refused submission
  // stores nothing.
  if (!fabric::gatewayTaskAllowed(*app, type)) {
    net::httpError(w, "task not allowed for app", 403);
    return;
  }
  auto res = fabric::fabricStore()->createTask(*app, r.headers.get("Idempotency-Key"), type, target, payload);
  if (!res) {
    net::httpError(w, res.error(), 400);
    return;
  }
  // The audit entry and the reply both use this public form, not the stored task.
  fabric::fabricTask t = fabric::publicTask(res->task);
  audit("gateway.task.submit", t.ID + " " + *app + " " + t.Type, clientIP(r));
  ordered_json j = ordered_json::object();
  j["replayed"] = res->replayed;
  j["schema_version"] = "1";
  j["task"] = fabric::taskJSON(t);
  net::writeJSON(w, j);
}

void handleEcosystemGatewayEvidence(net::ResponseWriter& w, net::Request& r) {
  auto app = fabric::gatewayAppID(r);
  if (!app) {
    net::httpError(w, app.error(), 403);
    return;
  }
  if (!net::requireMethod(w, r, "POST")) return;
  std::string taskID, kind, payload;
  try {
    auto body = readFabricBody(r, kEvidenceCap);
    if (!body) throw util::JsonTypeError("body");
    taskID = util::jstr(body->doc, "task_id").value_or("");
    kind = util::jstr(body->doc, "kind").value_or("");
    payload = rawFabricMember(*body, "payload");
  } catch (const std::exception&) {
    net::httpError(w, "bad evidence", 400);
    return;
  }
  auto res = fabric::fabricStore()->addEvidence(*app, r.headers.get("Idempotency-Key"), taskID, kind, payload);
  if (!res) {
    net::httpError(w, res.error(), 400);
    return;
  }
  // A replayed write passes here too, so it adds another audit entry.
  audit("gateway.evidence.write", res->evidence.ID + " " + *app + " " + res->evidence.Kind, clientIP(r));
  ordered_json j = ordered_json::object();
  j["evidence"] = fabric::evidenceJSON(res->evidence);
  j["replayed"] = res->replayed;
  j["schema_version"] = "1";
  net::writeJSON(w, j);
}

}  // namespace api
