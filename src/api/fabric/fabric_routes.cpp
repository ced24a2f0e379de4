/*
 * Answers the fabric's HTTP routes by checking access, decoding the request, calling the store and
 * writing JSON. Owner actions pass requireFabricAdmin, while the app routes for tasks and evidence
 * pass fabricAuthorize and then act for the app named in the grant, not for one named in the body.
 * Those two routes also defer their POST work through withBody until the body has arrived. Changes
 * made by apps or the owner are audited after the store has accepted them, except for a claim,
 * which this code does not audit. The store is shared by all handlers.
 */
#include "api/fabric/fabric_routes.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "api/fabric/fabric_auth.hpp"
#include "api/fabric/fabric_errors.hpp"
#include "api/fabric/fabric_request.hpp"
#include "fabric/fabric_contracts.hpp"
#include "fabric/fabric_events.hpp"
#include "fabric/fabric_grants.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_records_json.hpp"
#include "fabric/fabric_store.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/reply.hpp"
#include "util/strings.hpp"

namespace api {

namespace {

// Byte limits per body kind, handed to readFabricBody: 64 << 10 is 65536 bytes. A body over its
// limit is answered like a malformed one, with 400.
constexpr size_t kManifestCap = 64 << 10;
constexpr size_t kGrantCap = 32 << 10;
constexpr size_t kCompletionCap = 512 << 10;

// Holding any one of these opens the tasks route. It is a first gate: submitTask still asks for
// the scope that belongs to the submitted type.
const std::vector<std::string> kTaskRouteScopes{"tasks.submit", "runs.read", "harness.run", "workspaces.handoff",
                                                "workspaces.sync"};

// A list of strings (missing or null: empty); JsonTypeError otherwise.
std::vector<std::string> strList(const json& doc, std::string_view key) {
  // One wrong element rejects the whole list: ["a", 1] throws rather than returning "a". The
  // handlers catch that and answer 400.
  std::vector<std::string> out;
  const json* f = util::jfield(doc, key);
  if (!f || f->is_null()) return out;
  if (!f->is_array()) throw util::JsonTypeError("not a list");
  for (const auto& v : *f) {
    if (!v.is_string()) throw util::JsonTypeError("not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The lifetime as given: a value beyond the signed 64-bit range still counts
// as too long (or as "none" when negative), never as a wrapped number.
std::optional<int64_t> lifetimeSeconds(const json& doc) {
  const json* f = util::jfield(doc, "expires_seconds");
  // A missing lifetime becomes 0, which is passed to the store as it is; nullopt is kept for
  // values of the wrong kind.
  if (!f || f->is_null()) return 0;
  // This test has to precede the integer one, because nlohmann's is_number_integer is also true
  // for unsigned values. Sent as 9223372036854775808, one above INT64_MAX, the value is held at
  // INT64_MAX; a plain cast would make it negative.
  if (f->is_number_unsigned()) {
    uint64_t u = f->get<uint64_t>();
    return u > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)u;
  }
  if (f->is_number_integer()) return f->get<int64_t>();
  if (f->is_number_float()) {
    double d = f->get<double>();
    // Whole floats are accepted and fractions are not: 3600.0 gives 3600, 1.5 gives nullopt and so
    // "bad grant".
    if (d != (double)(long double)d || d != std::floor(d)) return std::nullopt;
    // The bounds sit a little inside the signed 64-bit range of about 9.22e18, because casting a
    // double outside that range is undefined. 1e19 therefore becomes INT64_MAX and -1e19 becomes
    // INT64_MIN.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return (int64_t)d;
  }
  return std::nullopt;
}

ordered_json taskAnswer(const fabric::fabricTask& t, bool replayed) {
  ordered_json j = ordered_json::object();
  j["replayed"] = replayed;
  j["task"] = fabric::taskJSON(t);
  return j;
}

}  // namespace

void handleFabricApps(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") {
    ordered_json list = ordered_json::array();
    for (const auto& a : store->apps()) list.push_back(fabric::appJSON(a));
    ordered_json j = ordered_json::object();
    j["apps"] = std::move(list);
    j["schema_version"] = "1";
    net::writeJSON(w, j);
    return;
  }
  if (r.method != "POST") {
    net::methodNotAllowed(w, "GET, POST");
    return;
  }
  if (!requireFabricAdmin(w, r)) return;
  fabric::fabricManifest m;
  // Members that are missing become empty strings and are left for registerApp to judge; a list of
  // the wrong shape, or an unreadable body, ends in the catch as "bad manifest".
  try {
    auto body = readFabricBody(r, kManifestCap);
    if (!body) throw util::JsonTypeError("body");
    const json& d = body->doc;
    m.SchemaVersion = util::jstr(d, "schema_version").value_or("");
    m.AppID = util::jstr(d, "app_id").value_or("");
    m.Name = util::jstr(d, "name").value_or("");
    m.Version = util::jstr(d, "version").value_or("");
    m.PublicKey = util::jstr(d, "public_key").value_or("");
    m.Capabilities = strList(d, "capabilities");
    m.Signature = util::jstr(d, "signature").value_or("");
  } catch (const std::exception&) {
    net::httpError(w, "bad manifest", 400);
    return;
  }
  auto app = store->registerApp(m);
  if (!app) {
    fabricStoreError(w, app.error(), 400);
    return;
  }
  // Uses the app as the store returned it, not the manifest as sent, so the log names what was
  // registered.
  identity::auditOf(r).record("fabric.app.register", app->AppID + "@" + app->Version, identity::clientIP(r));
  ordered_json j = ordered_json::object();
  j["app"] = fabric::appJSON(*app);
  j["ok"] = true;
  net::writeJSON(w, j);
}

void handleFabricGrants(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!requireFabricAdmin(w, r)) return;
  if (r.method == "GET") {
    ordered_json list = ordered_json::array();
    for (const auto& g : store->grants()) list.push_back(fabric::grantListItemJSON(g));
    ordered_json j = ordered_json::object();
    j["grants"] = std::move(list);
    net::writeJSON(w, j);
    return;
  }
  if (r.method != "POST") {
    net::methodNotAllowed(w, "GET, POST");
    return;
  }
  std::string appID;
  std::vector<std::string> caps;
  int64_t lifetime = 0;
  try {
    auto body = readFabricBody(r, kGrantCap);
    if (!body) throw util::JsonTypeError("body");
    // Trimmed and lower-cased before use, so " MyApp " is issued and audited as "myapp".
    appID = util::toLower(util::trimSpace(util::jstr(body->doc, "app_id").value_or("")));
    caps = strList(body->doc, "capabilities");
    auto l = lifetimeSeconds(body->doc);
    // Throwing joins this case with the other decoding failures, so the client gets one "bad
    // grant" answer for all of them.
    if (!l) throw util::JsonTypeError("expires_seconds");
    lifetime = *l;
  } catch (const std::exception&) {
    net::httpError(w, "bad grant", 400);
    return;
  }
  auto issued = store->issue(appID, caps, lifetime);
  if (!issued) {
    fabricStoreError(w, issued.error(), 400);
    return;
  }
  // The log gets the grant's ID and the app; the token itself goes into the response alone.
  identity::auditOf(r).record("fabric.grant.issue", issued->grant.ID + " " + appID, identity::clientIP(r));
  ordered_json j = ordered_json::object();
  j["grant"] = fabric::grantJSON(issued->grant);
  j["ok"] = true;
  j["token"] = issued->token;
  // The answer carries the token in plain text, so caches must not store it. The header has to be
  // set before writeJSON sends the response.
  w.header().set("Cache-Control", "no-store");
  net::writeJSON(w, j);
}

void handleFabricGrantRevoke(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (!requireFabricAdmin(w, r)) return;
  std::string id(util::trimSpace(r.query("id")));
  // A grant the store does not revoke is answered with 404 and leaves no audit entry.
  if (!store->revoke(id)) {
    net::httpError(w, "grant not found", 404);
    return;
  }
  identity::auditOf(r).record("fabric.grant.revoke", id, identity::clientIP(r));
  net::writeJSON(w, json{{"ok", true}, {"revoked", id}});
}

void handleFabricWhoami(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  std::string addr = identity::clientIP(r);
  // Checked before the token is looked at, so a locked-out address learns nothing about its token,
  // and the refused request is not recorded as another attempt.
  if (identity::authLocked(addr)) {
    net::httpError(w, "too many attempts", 429);
    return;
  }
  auto grant = store->authenticate(fabric::fabricBearer(r));
  // Successes are recorded as well as failures; both outcomes are reported for the same address
  // that the lock check uses.
  identity::authRecord(addr, grant.has_value());
  if (!grant) {
    // The delay comes before the 401 and applies to failed attempts alone. Unlike fabricAuthorize,
    // this route asks for no scope: any grant that authenticates may read its own details.
    identity::authTarpit(w);
    net::httpError(w, "unauthorized", 401);
    return;
  }
  net::writeJSON(w, json{{"schema_version", "1"},
                         {"grant_id", grant->ID},
                         {"app_id", grant->AppID},
                         {"capabilities", grant->Capabilities},
                         {"expires_at", grant->ExpiresAt}});
}

namespace {

void submitTask(fabric::fabricStoreT& store, net::ResponseWriter& w, net::Request& r,
                const fabric::fabricGrant& grant) {
  auto task = readTaskRequest(r);
  if (!task) {
    net::httpError(w, "bad task", 400);
    return;
  }
  auto scope = fabric::fabricTaskScope(util::toLower(util::trimSpace(task->type)));
  const auto& caps = grant.Capabilities;
  // The route let the grant in for holding any task scope; this asks for the one the type needs. A
  // grant with just "runs.read" can list tasks, but is refused here for a type that maps to
  // another scope. A type without a scope gets the same 403. The lower-cased type serves this
  // lookup only, and createTask receives the type as sent.
  if (!scope || std::find(caps.begin(), caps.end(), *scope) == caps.end()) {
    net::httpError(w, "task scope denied", 403);
    return;
  }
  // The app comes from the grant, so an app cannot submit under another's ID. The client's
  // Idempotency-Key goes along, and the store reports through `replayed` whether it answered with
  // an earlier task.
  auto res = store.createTask(grant.AppID, r.headers.get("Idempotency-Key"), task->type, task->target, task->payload);
  if (!res) {
    fabricStoreError(w, res.error(), 400);
    return;
  }
  // Log and answer both use the publicTask form rather than the stored record.
  fabric::fabricTask t = fabric::publicTask(res->task);
  identity::auditOf(r).record("fabric.task.submit", t.ID + " " + t.Type, identity::clientIP(r));
  net::writeJSON(w, taskAnswer(t, res->replayed));
}

void writeEvidence(fabric::fabricStoreT& store, net::ResponseWriter& w, net::Request& r,
                   const fabric::fabricGrant& grant) {
  auto ev = readEvidenceRequest(r);
  if (!ev) {
    net::httpError(w, "bad evidence", 400);
    return;
  }
  auto res = store.addEvidence(grant.AppID, r.headers.get("Idempotency-Key"), ev->taskID, ev->kind, ev->payload);
  if (!res) {
    fabricStoreError(w, res.error(), 400);
    return;
  }
  // Written for replayed records too, since the entry does not depend on `replayed`.
  identity::auditOf(r).record("fabric.evidence.write", res->evidence.ID + " " + res->evidence.Kind,
                              identity::clientIP(r));
  ordered_json j = ordered_json::object();
  j["evidence"] = fabric::evidenceJSON(res->evidence);
  j["replayed"] = res->replayed;
  net::writeJSON(w, j);
}

// Runs `then` with the app's grant once the body is in: no worker waits
// while an authorised app sends it (or holds it back for 100 Continue).
void withBody(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r, fabric::fabricGrant grant,
              void (*then)(fabric::fabricStoreT&, net::ResponseWriter&, net::Request&, const fabric::fabricGrant&)) {
  // The callback may run after the handler has returned, so it holds its own store pointer and
  // grant and must use w2 and r2, not the outer w and r.
  net::whenBodyArrives(w, r, net::kBodyReadAhead,
                       [store, grant = std::move(grant), then](net::ResponseWriter& w2, net::Request& r2) {
                         then(*store, w2, r2, grant);
                       });
}

}  // namespace

void handleFabricTasks(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  // Authorisation comes before the method check, so a request without a fitting grant gets 403 or
  // 429 whatever its method.
  auto grant = fabricAuthorize(*store, w, r, kTaskRouteScopes);
  if (!grant) return;
  if (r.method == "GET") {
    ordered_json j = ordered_json::object();
    j["tasks"] = fabric::tasksJSON(store->tasksForApp(grant->AppID));
    net::writeJSON(w, j);
    return;
  }
  if (r.method != "POST") {
    net::methodNotAllowed(w, "GET, POST");
    return;
  }
  // Nothing may follow this call that relies on the answer: submitTask writes it once the body is
  // in. The grant is moved away and must not be used afterwards.
  withBody(store, w, r, std::move(*grant), submitTask);
}

void handleFabricEvidence(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  auto grant = fabricAuthorize(*store, w, r, {"evidence.write"});
  if (!grant) return;
  if (!net::requireMethod(w, r, "POST")) return;
  withBody(store, w, r, std::move(*grant), writeEvidence);
}

void handleFabricTaskClaim(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (!requireFabricAdmin(w, r)) return;
  // Takes whichever task the store hands out, unlike the launch route, which claims by ID. A
  // failed claim is answered with 404.
  auto t = store->claimTask();
  if (!t) {
    fabricStoreError(w, t.error(), 404);
    return;
  }
  ordered_json j = ordered_json::object();
  j["task"] = fabric::taskJSON(*t);
  net::writeJSON(w, j);
}

void handleFabricTaskComplete(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "POST")) return;
  if (!requireFabricAdmin(w, r)) return;
  std::string id, status, result;
  std::vector<std::string> evidence;
  try {
    auto body = readFabricBody(r, kCompletionCap);
    if (!body) throw util::JsonTypeError("body");
    id = util::jstr(body->doc, "id").value_or("");
    status = util::jstr(body->doc, "status").value_or("");
    // Kept as raw text, so the result reaches the store exactly as sent; a missing result arrives
    // there as an empty string.
    result = rawFabricMember(*body, "result");
    evidence = strList(body->doc, "evidence_ids");
  } catch (const std::exception&) {
    net::httpError(w, "bad completion", 400);
    return;
  }
  auto t = store->completeTask(id, status, result, evidence);
  if (!t) {
    fabricStoreError(w, t.error(), 400);
    return;
  }
  identity::auditOf(r).record("fabric.task.complete", t->ID + " " + t->Status, identity::clientIP(r));
  ordered_json j = ordered_json::object();
  j["task"] = fabric::taskJSON(*t);
  net::writeJSON(w, j);
}

void handleFabricMetrics(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  // Built key by key from the snapshot, so a new counter shows up without a change here.
  json counters = json::object();
  for (const auto& [k, v] : store->metrics().snapshot()) counters[k] = v;
  net::writeJSON(w, json{{"schema_version", "1"}, {"content_collected", false}, {"counters", std::move(counters)}});
}

void handleFabricTasksAdmin(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  if (!requireFabricAdmin(w, r)) return;
  ordered_json list = ordered_json::array();
  // The owner's list covers all apps and uses its own item form, not the taskJSON that the claim
  // and completion answers use.
  for (const auto& t : store->allTasks()) list.push_back(fabric::taskAdminItemJSON(t));
  ordered_json j = ordered_json::object();
  j["tasks"] = std::move(list);
  net::writeJSON(w, j);
}

void handleFabricEvents(const fabric::fabricStorePtr& store, net::ResponseWriter& w, net::Request& r) {
  if (!net::requireMethod(w, r, "GET")) return;
  if (!requireFabricAdmin(w, r)) return;
  // A limit that is missing or does not parse falls back to 200: "limit=abc" gives 200, "limit=50"
  // gives 50.
  int64_t limit = util::parseInt(util::trimSpace(r.query("limit"))).value_or(200);
  std::string failures = r.query("failures");
  // Exact spellings only: "1" and "true" turn the filter on, while "TRUE" or "yes" leave it off.
  bool failuresOnly = failures == "1" || failures == "true";
  auto events = store->events().snapshot(std::string(util::trimSpace(r.query("kind"))),
                                         std::string(util::trimSpace(r.query("app"))), failuresOnly, limit);
  // Read separately after the snapshot, so events emitted in between can make the total run ahead
  // of the list.
  uint64_t total = store->events().emitted();
  // Puts the newest first: sequence numbers 5, 6, 7 come out as 7, 6, 5.
  std::stable_sort(events.begin(), events.end(),
                   [](const fabric::fabricEvent& a, const fabric::fabricEvent& b) { return a.Seq > b.Seq; });
  ordered_json list = ordered_json::array();
  for (const auto& e : events) list.push_back(fabric::fabricEventJSON(e));
  ordered_json j = ordered_json::object();
  j["events"] = std::move(list);
  j["returned"] = events.size();
  j["ring_size"] = fabric::kFabricRingSize;
  j["total_emitted"] = total;
  net::writeJSON(w, j);
}

}  // namespace api
