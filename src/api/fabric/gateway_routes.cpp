/*
 * Gives gateway apps the same task and evidence operations as the fabric routes, but identifies
 * the app through gatewayAppID instead of a grant token. That ID then decides whose tasks are
 * listed, which types may be submitted and under which app the store files new records. Bodies are
 * read with the shared request readers, and accepted writes are audited under "gateway." names.
 */
#include "api/fabric/gateway_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/fabric/fabric_errors.hpp"
#include "api/fabric/fabric_request.hpp"
#include "fabric/fabric_records_json.hpp"
#include "fabric/fabric_store.hpp"
#include "fabric/gateway_apps.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"

namespace api {

void handleEcosystemGatewayTasks(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  // Resolved before the method is looked at, so an unidentified caller is refused for reads and
  // writes alike.
  auto app = fabric::gatewayAppID(r);
  if (!app) {
    fabricStoreError(w, app.error(), 403);
    return;
  }
  if (r.method == "GET") {
    ordered_json j = ordered_json::object();
    j["app_id"] = *app;
    j["schema_version"] = "1";
    j["tasks"] = fabric::tasksJSON(store->tasksForApp(*app));
    net::writeJSON(w, j);
    return;
  }
  if (r.method != "POST") {
    net::methodNotAllowed(w, "GET, POST");
    return;
  }
  auto task = readTaskRequest(r);
  if (!task) {
    net::httpError(w, "bad task", 400);
    return;
  }
  // Permission depends on the app and the type together, and so has to wait until the body is
  // decoded; no grant scope is consulted.
  if (!fabric::gatewayTaskAllowed(*app, task->type)) {
    net::httpError(w, "task not allowed for app", 403);
    return;
  }
  auto res = store->createTask(*app, r.headers.get("Idempotency-Key"), task->type, task->target, task->payload);
  if (!res) {
    fabricStoreError(w, res.error(), 400);
    return;
  }
  fabric::fabricTask t = fabric::publicTask(res->task);
  identity::auditOf(r).record("gateway.task.submit", t.ID + " " + *app + " " + t.Type, identity::clientIP(r));
  ordered_json j = ordered_json::object();
  j["replayed"] = res->replayed;
  j["schema_version"] = "1";
  j["task"] = fabric::taskJSON(t);
  net::writeJSON(w, j);
}

void handleEcosystemGatewayEvidence(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  auto app = fabric::gatewayAppID(r);
  if (!app) {
    fabricStoreError(w, app.error(), 403);
    return;
  }
  if (!net::requireMethod(w, r, "POST")) return;
  // Read inside the handler itself, without the deferral that withBody gives the fabric's evidence
  // route.
  auto ev = readEvidenceRequest(r);
  if (!ev) {
    net::httpError(w, "bad evidence", 400);
    return;
  }
  auto res = store->addEvidence(*app, r.headers.get("Idempotency-Key"), ev->taskID, ev->kind, ev->payload);
  if (!res) {
    fabricStoreError(w, res.error(), 400);
    return;
  }
  // The app ID is part of the entry because no grant identifies the writer here.
  identity::auditOf(r).record("gateway.evidence.write", res->evidence.ID + " " + *app + " " + res->evidence.Kind,
                              identity::clientIP(r));
  ordered_json j = ordered_json::object();
  j["evidence"] = fabric::evidenceJSON(res->evidence);
  j["replayed"] = res->replayed;
  j["schema_version"] = "1";
  net::writeJSON(w, j);
}

}  // namespace api
