// The fabric and gateway routes through the real route table: who may call
// what, the Fabric scheme and its lockout, replays over HTTP, the events and
// metrics documents, and the whole flow of an outside app.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../identity/access_fixture.hpp"
#include "api/fabric/fabric_errors.hpp"
#include "api/routes.hpp"
#include "fabric/fabric_events.hpp"
#include "fabric/fabric_manifest.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_store.hpp"
#include "net/recorder.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"

using identity_test::kOwner;

namespace {

// Drives the fabric and gateway handlers in process: a test builds a request, the mux serves it
// into a recorder, and the test checks status and body. SetUp builds the route table over a store
// in a temporary folder, and serveStore swaps in a table over another store, which is how a test
// plays a restart or a failing disk. An app enters through grantFor, whose token then goes into
// app(), while owner and device tokens go through call(). Stored tasks, used keys and refusals
// counted per client address carry over within a test, so the order of requests matters.
class FabricRoutes : public identity_test::AccessFixture {
 protected:
  // The base set-up runs first, since serveStore passes its `stores` to the routes. The
  // environment is set before the manager, the store and the table are built, so none of them is
  // created under the caller's own settings.
  void SetUp() override {
    AccessFixture::SetUp();
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_WEBROOT", dir.file("webroot"));
    std::filesystem::create_directories(dir.file("webroot"));
    m = session::NewManager();
    store = fabric::loadFabricStore(dir.file("state/fabric_v1.json"));
    serveStore(store);
  }
  // Takes things down in reverse: the routes were built on a reference to *m, so the table must go
  // before the manager does.
  void TearDown() override {
    mux.reset();
    m.reset();
    AccessFixture::TearDown();
  }
  // The route table over `store` from now on.
  void serveStore(fabric::fabricStorePtr store) { mux.emplace(api::routes(*m, {std::move(store), stores})); }
  net::ResponseRecorder serve(net::Request r) {
    net::ResponseRecorder w;
    mux->serve(w, r);
    return w;
  }
  // A request with an owner/device token (Bearer) and a JSON body.
  net::ResponseRecorder call(const std::string& method, const std::string& target, const std::string& token,
                             const std::string& body = "", const std::string& remote = "203.0.113.7:4000") {
    return serve(req(method, target, token, remote, body));
  }
  // Sends a request as an outside app, with the grant token under the Fabric scheme. An empty key
  // leaves the Idempotency-Key header out altogether, so a test can show what a missing one does.
  // The default address differs from that of call(), which keeps refusals of an app apart from
  // those of owner and device requests.
  net::ResponseRecorder app(const std::string& method, const std::string& target, const std::string& grantToken,
                            const std::string& body = "", const std::string& key = "",
                            const std::string& remote = "198.51.100.9:4000") {
    auto r = net::makeRequest(method, target, body, remote);
    r.headers.set("Authorization", "Fabric " + grantToken);
    if (!key.empty()) r.headers.set("Idempotency-Key", key);
    return serve(std::move(r));
  }
  // Builds a registration body signed with appKey. The signature is over the bytes
  // fabricManifestBytes makes from the same values, so a change to the name, version or schema
  // version has to be made both there and in the JSON.
  json manifestBody(const std::string& appID, const std::vector<std::string>& caps) {
    std::string pub = appKey.publicB64();
    std::string msg = fabric::fabricManifestBytes("1", appID, "Notes", "1.0", pub, caps);
    return json{{"schema_version", "1"},
                {"app_id", appID},
                {"name", "Notes"},
                {"version", "1.0"},
                {"public_key", pub},
                {"capabilities", caps},
                {"signature", util::base64Encode(appKey.sign(msg))}};
  }
  // Registers an app and issues a grant; returns the token.
  std::string grantFor(const std::string& appID, const std::vector<std::string>& caps) {
    // The app is registered before the grant names it. These are EXPECTs because gtest's ASSERT
    // macros need a function that returns void, so after a failure the code runs on to the parse
    // below.
    auto reg = call("POST", "/api/v1/fabric/apps", kOwner, manifestBody(appID, caps).dump());
    EXPECT_EQ(reg.code(), 200) << reg.body();
    auto g = call("POST", "/api/v1/fabric/grants", kOwner, json{{"app_id", appID}, {"capabilities", caps}}.dump());
    EXPECT_EQ(g.code(), 200) << g.body();
    return json::parse(g.body())["token"];
  }

  session::ManagerPtr m;
  fabric::fabricStorePtr store;  // the table's as set up
  // Optional because the table can only be built once SetUp has a manager and a store;
  // serveStore's emplace destroys the previous table before it makes the new one.
  std::optional<net::Mux> mux;
  identity_test::Ed25519Key appKey;
};

// One constant for the first post and its replays, since a replay has to carry the same payload
// bytes.
const std::string kTask = R"({"type":"harness.run","target":"repo","payload":{"harness_id":"h","task":"t"}})";

}  // namespace

// A store that cannot write its file (here its folder is a plain file)
// refuses the change, and the app never learns where the server keeps it.
TEST_F(FabricRoutes, AFailedWriteNamesNoServerPath) {
  // A plain file where the store wants its parent folder makes the write fail with "Not a
  // directory" for any user, even root, which permission bits would not. The temporary stream
  // closes at the end of the statement, so the file exists before the store is loaded.
  std::ofstream(dir.file("blocker")) << "not a folder";
  serveStore(fabric::loadFabricStore(dir.file("blocker/fabric_v1.json")));
  // A manifest that passes every check, so the write itself is what fails.
  auto w = call("POST", "/api/v1/fabric/apps", kOwner, manifestBody("com.example.notes", {"harness.run"}).dump());
  EXPECT_EQ(w.code(), 500) << w.body();
  // The reason for the failure must survive while its path is cut. A bare "blocker" would pass the
  // checks below; the temporary folder's path or "/blocker" would not.
  EXPECT_NE(w.body().find("Not a directory"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find(dir.path()), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find("/blocker"), std::string::npos) << w.body();
}

// An absolute path in a message shrinks to its last element, and a trailing slash does not count
// as one: "/s/x/" becomes "x". A slash inside a word, as in "harness.run/v2", starts no path, so
// that text stays whole and found stays false.
TEST(FabricErrors, ServerPathsAreCutToTheirLastElement) {
  struct Case {
    const char* in;
    const char* out;
    bool found;
  } cases[] = {
      {"rename /home/u/.local/state/tarvik/fabric_v1.json: No space left on device",
       "rename fabric_v1.json: No space left on device", true},
      {"create temp for /s/fabric_v1.json: Permission denied", "create temp for fabric_v1.json: Permission denied",
       true},
      {"mkdir /s/x/: Not a directory", "mkdir x: Not a directory", true},
      {"capability was not requested by the app", "capability was not requested by the app", false},
      {"task type harness.run/v2 unknown", "task type harness.run/v2 unknown", false},
  };
  for (auto& c : cases) {
    // Starts false for each case, so a true from an earlier path cannot leak into a case that has
    // none.
    bool found = false;
    EXPECT_EQ(api::withoutServerPaths(c.in, &found), c.out) << c.in;
    EXPECT_EQ(found, c.found) << c.in;
  }
}

// One task followed from grant to completion. Later steps use the ids of earlier ones, and the
// counters near the end add up exactly what was sent before them, so a request added above them
// changes the expected numbers.
TEST_F(FabricRoutes, OutsideAppFlow) {
  std::string token = grantFor("com.example.notes", {"evidence.write", "harness.run"});
  ASSERT_EQ(token.size(), 47u);

  auto who = app("GET", "/api/v1/fabric/whoami", token);
  ASSERT_EQ(who.code(), 200) << who.body();
  EXPECT_EQ(json::parse(who.body())["app_id"], "com.example.notes");

  auto first = app("POST", "/api/v1/fabric/tasks", token, kTask, "idem-key-1");
  ASSERT_EQ(first.code(), 200) << first.body();
  auto a = json::parse(first.body());
  EXPECT_FALSE(a["replayed"]);
  // The key and the request hash are the store's own bookkeeping for replays and stay out of the
  // answer.
  EXPECT_FALSE(a["task"].contains("idempotency_key"));
  EXPECT_FALSE(a["task"].contains("request_sha256"));
  EXPECT_EQ(a["task"]["payload"]["task"], "t");
  // The same key with the same bytes returns the first task, shown by its id, instead of queueing
  // a second one.
  auto second = app("POST", "/api/v1/fabric/tasks", token, kTask, "idem-key-1");
  ASSERT_EQ(second.code(), 200);
  EXPECT_TRUE(json::parse(second.body())["replayed"]);
  EXPECT_EQ(json::parse(second.body())["task"]["id"], a["task"]["id"]);
  // White space inside the payload only: another request.
  auto spaced = app("POST", "/api/v1/fabric/tasks", token,
                    R"({"type":"harness.run","target":"repo","payload":{"harness_id":"h", "task":"t"}})", "idem-key-1");
  // Both payloads mean the same as JSON, yet this one conflicts: requests are compared by their
  // bytes, so a client that retries must resend exactly what it sent first.
  EXPECT_EQ(spaced.code(), 400);
  EXPECT_EQ(spaced.body(), "idempotency key reused with different request\n");

  auto ev = app("POST", "/api/v1/fabric/evidence", token,
                json{{"task_id", a["task"]["id"]}, {"kind", "log"}, {"payload", {{"n", 1}}}}.dump(), "idem-ev-1");
  ASSERT_EQ(ev.code(), 200) << ev.body();
  std::string evID = json::parse(ev.body())["evidence"]["id"];

  auto claim = call("POST", "/api/v1/fabric/tasks/claim", kOwner);
  ASSERT_EQ(claim.code(), 200) << claim.body();
  EXPECT_EQ(json::parse(claim.body())["task"]["status"], "running");
  auto done = call(
      "POST", "/api/v1/fabric/tasks/complete", kOwner,
      json{{"id", a["task"]["id"]}, {"status", "done"}, {"result", {{"ok", true}}}, {"evidence_ids", {evID}}}.dump());
  ASSERT_EQ(done.code(), 200) << done.body();
  EXPECT_EQ(json::parse(done.body())["task"]["result"]["ok"], true);
  // The replay and the conflict queued nothing, so the single task was taken by the first claim
  // and none is left.
  auto none = call("POST", "/api/v1/fabric/tasks/claim", kOwner);
  EXPECT_EQ(none.code(), 404);
  EXPECT_EQ(none.body(), "no queued task\n");

  auto metrics = call("GET", "/api/v1/fabric/metrics", kOwner);
  ASSERT_EQ(metrics.code(), 200);
  auto mj = json::parse(metrics.body());
  EXPECT_EQ(mj["schema_version"], "1");
  EXPECT_EQ(mj["content_collected"], false);
  // Three task posts with one key give one submitted, one replayed and one conflict; each post
  // lands in a single counter.
  EXPECT_EQ(mj["counters"]["tasks_submitted_total"], 1);
  EXPECT_EQ(mj["counters"]["tasks_replayed_total"], 1);
  EXPECT_EQ(mj["counters"]["idempotency_conflicts_total"], 1);
  EXPECT_EQ(mj["counters"]["tasks_completed_total"], 1);
  EXPECT_EQ(mj["counters"]["evidence_written_total"], 1);

  auto mine = app("GET", "/api/v1/fabric/tasks", token);
  ASSERT_EQ(mine.code(), 200);
  EXPECT_EQ(json::parse(mine.body())["tasks"][0]["status"], "done");
  // The admin list shows the target of a task but not its payload, which is the app's content.
  auto admin = call("GET", "/api/v1/fabric/tasks/admin", kOwner);
  auto item = json::parse(admin.body())["tasks"][0];
  EXPECT_FALSE(item.contains("payload"));
  EXPECT_EQ(item["target"], "repo");

  // The token shows once and is never stored or listed.
  auto grants = call("GET", "/api/v1/fabric/grants", kOwner);
  EXPECT_EQ(grants.body().find(token), std::string::npos);
  EXPECT_FALSE(json::parse(grants.body())["grants"][0].contains("token_hash"));
  // Searches the raw text of the file, so the token would be found under whatever field it was
  // stored.
  EXPECT_EQ(util::readFile(dir.file("state/fabric_v1.json"))->find(token), std::string::npos);
  for (const auto& e : auditLog->entries()) EXPECT_EQ(e.Detail.find(token), std::string::npos);
}

TEST_F(FabricRoutes, SchemeWordAndScopes) {
  std::string token = grantFor("com.example.ev", {"evidence.write"});
  auto lower = serve([&] {
    auto r = net::makeRequest("GET", "/api/v1/fabric/whoami", "", "198.51.100.1:1");
    r.headers.set("Authorization", "fabric " + token);
    return r;
  }());
  EXPECT_EQ(lower.code(), 401);
  EXPECT_EQ(lower.body(), "unauthorized\n");
  // A valid grant without a task scope: refused, and counted towards the
  // address's lockout until it answers 429.
  for (int i = 0; i < 8; ++i) {
    auto w = app("POST", "/api/v1/fabric/tasks", token, kTask, "idem-key-1", "198.51.100.2:1");
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body(), "fabric scope denied\n");
  }
  // The ninth request from this address, after eight refusals, gets 429. The lock is on the
  // address and not on the grant, as the same token is served from another one next.
  EXPECT_EQ(app("GET", "/api/v1/fabric/tasks", token, "", "", "198.51.100.2:1").code(), 429);
  // The evidence route takes it from another address.
  auto ev = app("POST", "/api/v1/fabric/evidence", token, R"({"kind":"log","payload":1})", "idem-ev-1");
  EXPECT_EQ(ev.code(), 200) << ev.body();
}

// The scope is judged before the type itself, so a made-up type gets the same 403 as one the grant
// merely lacks. The test sends five app requests, fewer than the eight refusals that lock an
// address, so no 429 can get in the way.
TEST_F(FabricRoutes, TaskTypeOutsideTheGrantScope) {
  std::string token = grantFor("com.example.run", {"harness.run"});
  for (const char* type : {"research.bundle", "nonsense"}) {
    auto w = app("POST", "/api/v1/fabric/tasks", token, json{{"type", type}, {"payload", {{"query", "q"}}}}.dump(),
                 "idem-key-1");
    EXPECT_EQ(w.code(), 403) << type;
    EXPECT_EQ(w.body(), "task scope denied\n");
  }
  // A type that is not a string fails as a malformed body, before any scope is looked at.
  auto bad = app("POST", "/api/v1/fabric/tasks", token, R"({"type": 5})", "idem-key-1");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), "bad task\n");
  auto nokey = app("POST", "/api/v1/fabric/tasks", token, kTask);
  EXPECT_EQ(nokey.body(), "valid Idempotency-Key required\n");
  EXPECT_EQ(app("PUT", "/api/v1/fabric/tasks", token).code(), 405);
}

TEST_F(FabricRoutes, AdminRuleAndMethods) {
  auto [plainID, plain] = addDevice("phone", false);
  auto [trustedID, trusted] = addDevice("laptop", true);
  auto body = manifestBody("com.example.dev", {"harness.run"}).dump();
  // The same body is accepted from the trusted device two lines on, so this refusal is about the
  // caller and not the manifest. Reading the apps is open to both devices.
  EXPECT_EQ(call("POST", "/api/v1/fabric/apps", plain, body).body(), "fabric admin not permitted\n");
  EXPECT_EQ(call("GET", "/api/v1/fabric/apps", plain).code(), 200);
  EXPECT_EQ(call("POST", "/api/v1/fabric/apps", trusted, body).code(), 200);
  auto grant = call("POST", "/api/v1/fabric/grants", trusted,
                    json{{"app_id", " COM.example.dev "}, {"capabilities", {"harness.run"}}}.dump());
  EXPECT_EQ(grant.code(), 200) << grant.body();
  auto gj = json::parse(grant.body());
  // The new grant's answer keeps the field but empties it, whereas the grants list leaves it out.
  // The request above also shows that an app id is trimmed and lowercased before it is looked up.
  EXPECT_EQ(gj["grant"]["token_hash"], "");
  // Admin first on the grants route, even for a method it does not serve.
  EXPECT_EQ(call("DELETE", "/api/v1/fabric/grants", plain).code(), 403);
  EXPECT_EQ(call("DELETE", "/api/v1/fabric/grants", kOwner).code(), 405);
  // Method first on the events route.
  EXPECT_EQ(call("POST", "/api/v1/fabric/events", plain).code(), 405);
  EXPECT_EQ(call("GET", "/api/v1/fabric/events", plain).code(), 403);
  EXPECT_EQ(call("GET", "/api/v1/fabric/apps", "").code(), 401);

  std::string id = gj["grant"]["id"];
  auto rev = call("POST", "/api/v1/fabric/grants/revoke?id=" + id, kOwner);
  EXPECT_EQ(rev.code(), 200);
  EXPECT_EQ(json::parse(rev.body())["revoked"], id);
  // Revoking is not repeatable: the second call finds no live grant and answers 404.
  auto rev2 = call("POST", "/api/v1/fabric/grants/revoke?id=" + id, kOwner);
  EXPECT_EQ(rev2.code(), 404);
  EXPECT_EQ(rev2.body(), "grant not found\n");

  // The limit of one year is inclusive: 365 * 86400 = 31536000 seconds is granted, and 31536001 is
  // refused.
  struct Case {
    int64_t seconds;
    int code;
  } ttl[] = {{365LL * 86400, 200}, {365LL * 86400 + 1, 400}};
  for (const auto& c : ttl) {
    auto w = call(
        "POST", "/api/v1/fabric/grants", kOwner,
        json{{"app_id", "com.example.dev"}, {"capabilities", {"harness.run"}}, {"expires_seconds", c.seconds}}.dump());
    EXPECT_EQ(w.code(), c.code) << w.body();
  }
  // This is 2^64 - 1, which would turn into -1 in a signed 64-bit integer and slip under the
  // limit. It is written as text because the int64_t in the table above cannot hold it.
  auto huge =
      call("POST", "/api/v1/fabric/grants", kOwner,
           R"({"app_id":"com.example.dev","capabilities":["harness.run"],"expires_seconds":18446744073709551615})");
  EXPECT_EQ(huge.body(), "ttl exceeds one year\n");
}

TEST_F(FabricRoutes, EventsDocument) {
  // 513 decisions of the table's store, five of them refusals: a task, then
  // replays of it and keys too short.
  const std::string payload = R"({"harness_id":"h","task":"t"})";
  ASSERT_TRUE(store->createTask("a.app", "key-00000001", "harness.run", "", payload));
  // With the first call this makes 513 events. The short key comes at i = 100, 200, 300, 400 and
  // 500, so the refusals have seq 101 to 501 and are still in the ring of 512, which has dropped
  // only seq 1.
  for (int i = 1; i < 513; ++i)
    EXPECT_EQ(bool(store->createTask("a.app", i % 100 ? "key-00000001" : "short", "harness.run", "", payload)),
              i % 100 != 0);
  // A limit that is missing or no number gives 200; zero, a negative or one above 512 gives the
  // whole ring; " 5 " is trimmed to 5. Only "true" and "1" switch the failures filter on here:
  // "TRUE" and "yes" are ignored, or they would return 5. The app filter minds case, so "A.app"
  // finds nothing of "a.app".
  struct Case {
    std::string query;
    size_t returned;
  } cases[] = {{"", 200},
               {"?limit=x", 200},
               {"?limit=0", 512},
               {"?limit=-3", 512},
               {"?limit=900", 512},
               {"?limit=%205%20", 5},
               {"?failures=true", 5},
               {"?failures=1", 5},
               {"?failures=TRUE", 200},
               {"?failures=yes&limit=600", 512},
               {"?kind=task.create&app=A.app", 0}};
  for (const auto& c : cases) {
    auto w = call("GET", "/api/v1/fabric/events" + c.query, kOwner);
    ASSERT_EQ(w.code(), 200) << c.query;
    auto j = json::parse(w.body());
    EXPECT_EQ(j["returned"], c.returned) << c.query;
    // Stays 513 through every query of the loop, so reading the events emits none, and it still
    // counts the one the ring has dropped.
    EXPECT_EQ(j["total_emitted"], 513);
    EXPECT_EQ(j["ring_size"], 512);
  }
  auto j = json::parse(call("GET", "/api/v1/fabric/events?limit=2", kOwner).body());
  // The newest event comes first, so a limit keeps the latest ones.
  EXPECT_EQ(j["events"][0]["seq"], 513);
  EXPECT_EQ(j["events"][1]["seq"], 512);
}

TEST_F(FabricRoutes, Gateway) {
  // Every gateway call here carries the owner token, and the app is named only by the
  // X-Tarvik-App-ID header. An empty id sends no header.
  auto gw = [&](const std::string& method, const std::string& target, const std::string& appID,
                const std::string& body = "", const std::string& key = "") {
    auto r = req(method, target, kOwner, "203.0.113.7:4000", body);
    if (!appID.empty()) r.headers.set("X-Tarvik-App-ID", appID);
    if (!key.empty()) r.headers.set("Idempotency-Key", key);
    return serve(std::move(r));
  };
  // The app id is checked before the method, so even DELETE answers 403 for an unknown app, while
  // a known one gets 405 at the end of this test. A doubled ".dev" suffix is not recognized.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* id : {"", "com.example.other", "com.tarvik.ustrel.dev.dev"}) {
      auto w = gw(method, "/api/v1/gateway/tasks", id);
      EXPECT_EQ(w.code(), 403) << method << " " << id;
      EXPECT_EQ(w.body(), "unrecognized ecosystem app\n");
    }
  }
  EXPECT_EQ(gw("DELETE", "/api/v1/gateway/evidence", "nobody").code(), 403);

  const std::string sync =
      R"({"type":" Workspace.SYNC ","payload":{"schema_version":"1.0","workspace_id":"w","direction":"pull"}})";
  auto refused = gw("POST", "/api/v1/gateway/tasks", "com.tarvik.trevask",
                    R"({"type":"research.bundle","payload":{"schema_version":"1.0","query":"q"}})", "gw-key-01");
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.body(), "task not allowed for app\n");

  // The refusal above used this same key with another body, and the request still goes through: a
  // refused request does not use up its key. The id and the type are both trimmed and lowercased,
  // which is why the plain id below gets a replay.
  auto first = gw("POST", "/api/v1/gateway/tasks", "  COM.Tarvik.Trevask ", sync, "gw-key-01");
  ASSERT_EQ(first.code(), 200) << first.body();
  auto fj = json::parse(first.body());
  EXPECT_EQ(fj["task"]["app_id"], "com.tarvik.trevask");
  EXPECT_EQ(fj["task"]["type"], "workspace.sync");
  EXPECT_FALSE(fj["task"].contains("idempotency_key"));
  auto again = gw("POST", "/api/v1/gateway/tasks", "com.tarvik.trevask", sync, "gw-key-01");
  EXPECT_TRUE(json::parse(again.body())["replayed"]);
  // The development build's id keeps its own tasks.
  auto dev = gw("POST", "/api/v1/gateway/tasks", "com.tarvik.trevask.dev", sync, "gw-key-01");
  ASSERT_EQ(dev.code(), 200);
  // Same key and same body, yet no replay: keys are kept per app id.
  EXPECT_FALSE(json::parse(dev.body())["replayed"]);
  EXPECT_EQ(json::parse(gw("GET", "/api/v1/gateway/tasks", "com.tarvik.trevask.dev").body())["tasks"].size(), 1u);
  auto list = json::parse(gw("GET", "/api/v1/gateway/tasks", "com.tarvik.trevask").body());
  EXPECT_EQ(list["app_id"], "com.tarvik.trevask");
  EXPECT_EQ(list["tasks"].size(), 1u);

  // A recognized app, but the task belongs to com.tarvik.trevask, so the evidence is refused.
  auto ev = gw("POST", "/api/v1/gateway/evidence", "com.tarvik.ustrel",
               json{{"task_id", fj["task"]["id"]}, {"kind", "log"}, {"payload", 1}}.dump(), "gw-key-02");
  EXPECT_EQ(ev.code(), 400);
  EXPECT_EQ(ev.body(), "task not owned by app\n");
  EXPECT_EQ(gw("GET", "/api/v1/gateway/evidence", "com.tarvik.ustrel").code(), 405);
}

// An app's payload comes back in every answer as the bytes it sent, before
// and after a restart; an app past its storage bound is told so.
TEST_F(FabricRoutes, PayloadsAnswerAsSubmittedAndStorageIsBounded) {
  // The store from SetUp was loaded before this setting, so the table is rebuilt over one loaded
  // after it.
  setEnv("TARVIK_FABRIC_APP_MAX_MB", "1");
  std::string path = dir.file("state/fabric_v1.json");
  serveStore(fabric::loadFabricStore(path));
  std::string token = grantFor("com.example.notes", {"harness.run"});
  // The spaces, an integer too large for 64 bits and a fraction with more digits than a double
  // holds would not survive a parse and dump. For the same reason the request below is joined as
  // text and not built through json.
  const std::string payload =
      R"({"task": "t", "harness_id": "h", "id": 98765432109876543210987654321, "ratio": 0.30000000000000000001})";
  auto sent =
      app("POST", "/api/v1/fabric/tasks", token, R"({"type":"harness.run","payload":)" + payload + "}", "idem-key-raw");
  ASSERT_EQ(sent.code(), 200) << sent.body();
  EXPECT_NE(sent.body().find(R"("payload":)" + payload + ","), std::string::npos) << sent.body();
  // The first pass asks the running table, the second one loaded afresh from the file. The grant
  // has to survive the reload too, as the same token is used.
  for (int restart = 0; restart < 2; ++restart) {
    if (restart) serveStore(fabric::loadFabricStore(path));
    auto list = app("GET", "/api/v1/fabric/tasks", token);
    ASSERT_EQ(list.code(), 200) << list.body();
    EXPECT_NE(list.body().find(R"("payload":)" + payload + ","), std::string::npos) << list.body();
    EXPECT_TRUE(json::accept(list.body()));
  }

  std::string big(8000, 'x');
  int code = 0;
  std::string body;
  // Each round needs a new key, or it would be a replay and store nothing. At 8000 bytes a task, 1
  // MiB (1048576 bytes) is full after at most 132 rounds, so 200 are enough to meet the limit.
  for (int i = 0; i < 200 && code != 400; ++i) {
    auto w = app("POST", "/api/v1/fabric/tasks", token,
                 R"({"type":"harness.run","payload":{"harness_id":"h","task":")" + big + "\"}}",
                 "idem-key-" + std::to_string(1000 + i));
    code = w.code();
    body = w.body();
  }
  EXPECT_EQ(code, 400);
  // The text is checked as well, because a 400 alone could have come from a malformed request or a
  // reused key.
  EXPECT_EQ(body, "app storage limit reached (1 MiB)\n");
}
