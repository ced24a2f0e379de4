// The route table: wrappers and their nesting, shared handlers, the static
// catch-all and the WebSocket accept options.
#include <gtest/gtest.h>

#include <filesystem>

#include "../identity/access_fixture.hpp"
#include "api/identity/anomaly.hpp"
#include "api/routes.hpp"
#include "net/event_loop.hpp"
#include "net/loop_websocket.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "session/manager.hpp"
#include "session/session_test_support.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using identity_test::kOwner;

namespace {

// Builds the full route table over a session manager and sends requests through it, to check what
// the wrappers, the matching and the handlers do together. Tests that need a second table make it
// over the same manager with other stores or another anomaly check, and look for effects in the
// wrong place. The WebSocket tests read the accept options from the environment, one of them over
// a real server. The environment must be set before the table is made, and the table goes before
// its manager.
class RouteTable : public identity_test::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_WEBROOT", dir.file("webroot"));
    // The web folder exists, though empty, before the table that serves static files is made.
    std::filesystem::create_directories(dir.file("webroot"));
    m = session::NewManager();
    // These tests need no fabric store, so the table is given none.
    mux.emplace(api::routes(*m, {.fabric = nullptr, .identity = stores}));
  }
  void TearDown() override {
    // The routes were made with a reference to the manager, so they are dropped first.
    mux.reset();
    m.reset();
    AccessFixture::TearDown();
  }
  // Takes the request by value, because the table wants one it can change and callers pass
  // temporaries.
  net::ResponseRecorder serve(net::Request r) {
    net::ResponseRecorder w;
    mux->serve(w, r);
    return w;
  }
  session::ManagerPtr m;
  std::optional<net::Mux> mux;
};

}  // namespace

TEST_F(RouteTable, PreflightDependsOnTheRowsWrappers) {
  // A preflight carries no token, so on this row it has to be answered before the token guard; the
  // caller's origin is echoed back.
  auto pre = req("OPTIONS", "/api/capabilities", "");
  pre.headers.set("Origin", "https://phone.example");
  auto w = serve(pre);
  EXPECT_EQ(w.code(), 204);
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "https://phone.example");
  EXPECT_EQ(w.headers().get("Access-Control-Max-Age"), "600");

  // This row has the token guard but no cross-origin wrapper, so OPTIONS is refused like any other
  // request without a token.
  auto tokenOnly = req("OPTIONS", "/api/devices", "");
  tokenOnly.headers.set("Origin", "https://phone.example");
  auto t = serve(tokenOnly);
  EXPECT_EQ(t.code(), 401);
  EXPECT_EQ(t.body(), "unauthorized\n");
  EXPECT_FALSE(t.headers().has("Access-Control-Allow-Origin"));
}

TEST_F(RouteTable, CrossOriginHeadersSurviveATokenRefusal) {
  // The cross-origin wrapper lies outside the token guard. Were it inside, the 401 would lack
  // these headers and a browser would hide the answer from the page.
  auto r = req("GET", "/api/v1/capabilities", "wrong-token");
  // Browsers send the literal word "null" for opaque origins, and it is echoed like any other.
  r.headers.set("Origin", "null");
  auto w = serve(r);
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body(), "unauthorized\n");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

TEST_F(RouteTable, SharedHandlersAndMatching) {
  auto a = serve(req("GET", "/api/v1/capabilities", kOwner));
  // The versioned and the plain path share one handler, which answers POST as it does GET.
  auto b = serve(req("POST", "/api/capabilities", kOwner));
  EXPECT_EQ(a.code(), 200);
  EXPECT_EQ(a.body(), b.body());
  EXPECT_EQ(json::parse(a.body())["os"], "linux");
  // match() gives the row's pattern, not the path. A session path without a known ending has no
  // row of its own and falls to "/", the static catch-all.
  EXPECT_EQ(mux->match("/api/v1/devices/self/revoke"), "/api/v1/devices/self/revoke");
  EXPECT_EQ(mux->match("/api/devices/self/revoke"), "/api/devices/self/revoke");
  EXPECT_EQ(mux->match("/api/sessions/s4/home"), "/api/sessions/{id}/home");
  EXPECT_EQ(mux->match("/api/sessions/s4"), "/");

  // Any method reaches the session home handler, which refuses it itself.
  auto home = serve(req("DELETE", "/api/sessions/s4/home", kOwner));
  EXPECT_EQ(home.code(), 405);
  EXPECT_EQ(home.body(), "method\n");

  for (std::string p : {"/api/nothing", "/api/sessions/", "/api/sessions/s4"}) {
    auto w = serve(req("GET", p, kOwner));
    EXPECT_EQ(w.code(), 404) << p;
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
    EXPECT_TRUE(w.headers().has("Content-Security-Policy")) << p;  // answered by the static chain
  }
  // The doubled slash is cleaned by a redirect that keeps the query, and this happens without a
  // token.
  auto redirect = serve(req("GET", "/api//x?y=1", ""));
  EXPECT_EQ(redirect.code(), 301);
  EXPECT_EQ(redirect.headers().get("Location"), "/api/x?y=1");
}

TEST_F(RouteTable, TwoTablesAreIndependentAndBothServe) {
  auto second = api::routes(*m, {.fabric = nullptr, .identity = stores});
  // Building a second table neither adds to the first nor takes rows from it.
  EXPECT_EQ(second.size(), mux->size());
  net::ResponseRecorder w;
  auto r = req("GET", "/api/capabilities", kOwner);
  second.serve(w, r);
  EXPECT_EQ(w.code(), 200);
}

// Each table puts its own registry and audit log on the requests it takes:
// the token guard, the handlers and their audit entries never reach another
// table's stores, nor stores nobody gave them.
TEST_F(RouteTable, EachTableServesTheIdentityStoresItWasGiven) {
  auto other = identity::makeStores(dir.file("other/devices.json"), dir.file("other/audit.json"));
  auto second = api::routes(*m, {.fabric = nullptr, .identity = other});
  auto [mineID, mine] = addDevice("mine");
  auto theirs = other->devices->Register("", "theirs", "");
  // Despite its name, err tests true when the registration worked.
  ASSERT_TRUE(theirs.err) << theirs.err.error();
  // Sends the token in the header from one fixed address and gives back just the status, so the
  // calls below differ in table and token alone.
  auto send = [](net::Mux& table, const std::string& method, const std::string& target, const std::string& token) {
    auto r = net::makeRequest(method, target, "", "203.0.113.7:4000");
    r.headers.set("Authorization", "Bearer " + token);
    net::ResponseRecorder w;
    table.serve(w, r);
    return w.code();
  };
  // Both tokens are tried at both tables: a token opens the table whose registry holds it and is
  // unknown to the other.
  EXPECT_EQ(send(*mux, "GET", "/api/capabilities", mine), 200);
  EXPECT_EQ(send(second, "GET", "/api/capabilities", mine), 401);
  EXPECT_EQ(send(second, "GET", "/api/capabilities", theirs.token), 200);
  EXPECT_EQ(send(*mux, "GET", "/api/capabilities", theirs.token), 401);
  // The companion routes, added beside the table's rows, check the same way.
  EXPECT_EQ(send(second, "GET", "/api/trevask/status", mine), 401);

  // The owner's token is in neither registry, yet the second table takes it. The revocation and
  // its one audit entry must land in that table's stores and leave the first table's untouched.
  EXPECT_EQ(send(second, "POST", "/api/devices/revoke?id=" + theirs.device.ID, kOwner), 200);
  EXPECT_TRUE(other->devices->Get(theirs.device.ID)->Revoked);
  ASSERT_EQ(other->audit->entries().size(), 1u);
  EXPECT_EQ(other->audit->entries()[0].Action, "device.revoke");
  EXPECT_TRUE(auditLog->entries().empty());
  EXPECT_FALSE(store->Get(mineID)->Revoked);

  // A handler reached past every table finds no stores to fall back on.
  EXPECT_THROW(identity::storesOf(net::makeRequest("GET", "/api/devices")), std::logic_error);
}

// A table's anomaly check watches the device tokens of the three routes
// that attach or start work, and the check of another table sees nothing.
TEST_F(RouteTable, TheTablesAnomalyCheckWatchesAttachesAndStartsOfWork) {
  // Alerts arrive from another thread than the test's, so the list they fill is guarded.
  std::mutex mu;
  std::vector<notify::Event> approvals;
  api::AnomalyAlerts alerts{[&](notify::Event e) {
                              std::lock_guard lk(mu);
                              approvals.push_back(std::move(e));
                            },
                            [](const std::string&, const std::string&) {}};
  // The check is told it began an hour ago, which puts it past its grace period; each call makes a
  // fresh one.
  auto past = [&] { return std::make_shared<api::AnomalyCheck>(util::now() - 1h, api::AnomalySettings{}, alerts); };
  auto watched = api::routes(*m, {.fabric = nullptr, .identity = stores, .anomaly = past()});
  // Its own check, past its grace period too, but nothing reaches it.
  std::mutex otherMu;
  // Both kinds of alert add to this one count, so anything that reaches the other check shows.
  int otherAlerts = 0;
  auto other = api::routes(*m, {.fabric = nullptr,
                                .identity = stores,
                                .anomaly = std::make_shared<api::AnomalyCheck>(
                                    util::now() - 1h, api::AnomalySettings{},
                                    api::AnomalyAlerts{[&](notify::Event) {
                                                         std::lock_guard lk(otherMu);
                                                         ++otherAlerts;
                                                       },
                                                       [&](const std::string&, const std::string&) {
                                                         std::lock_guard lk(otherMu);
                                                         ++otherAlerts;
                                                       }})});
  // The attach names a session that does not exist and gets 404, yet the new address is still
  // reported. The two routes that start work add first-exec to it.
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* flags;
  } cases[] = {
      {"GET", "/api/attach?id=s404", 404, "new-ip"},
      {"POST", "/api/sessions", 200, "first-exec,new-ip"},
      {"POST", "/api/agents/runs", 200, "first-exec,new-ip"},
  };
  for (const auto& c : cases) {
    // A new device per row, because first-exec can be seen once per device.
    auto [id, token] = addDevice(std::string("dev ") + c.target);
    // Records an earlier address for the device, so the one the request comes from counts as new.
    store->Touch(id, "10.0.0.1");
    net::ResponseRecorder w;
    auto r = req(c.method, c.target, token);
    r.headers.set("Sec-WebSocket-Protocol", "quorvel-token." + token);  // how the attach route takes it
    watched.serve(w, r);
    EXPECT_EQ(w.code(), c.code) << c.target << " " << w.body();
    // The alert may come after the answer. Waiting for this device's id, not for a non-empty list,
    // keeps the alert of the previous row from passing for this one.
    ASSERT_TRUE(sesstest::waitFor([&] {
      std::lock_guard lk(mu);
      return !approvals.empty() && approvals.back().DeviceID == id;
    })) << c.target;
    std::lock_guard lk(mu);
    EXPECT_EQ(approvals.back().ArgPreview, c.flags) << c.target;
  }
  {
    std::lock_guard lk(mu);
    // One alert per row, three in all, so no request was reported twice.
    EXPECT_EQ(approvals.size(), std::size(cases));
  }

  // The same through the other table: its check alone sees it.
  auto [id, token] = addDevice("elsewhere");
  store->Touch(id, "10.0.0.1");
  net::ResponseRecorder w;
  auto r = req("GET", "/api/attach?id=s404", token);
  r.headers.set("Sec-WebSocket-Protocol", "quorvel-token." + token);
  other.serve(w, r);
  EXPECT_EQ(w.code(), 404);
  ASSERT_TRUE(sesstest::waitFor([&] {
    std::lock_guard lk(otherMu);
    return otherAlerts == 1;
  }));
  std::lock_guard lk(mu);
  // Still three: the request sent through the other table did not reach this check.
  EXPECT_EQ(approvals.size(), std::size(cases));
  // The two POST rows left sessions on the shared manager; they are removed before the tables and
  // checks they came from go out of scope.
  for (const auto& s : m->List()) m->Remove(s->ID);
}

TEST_F(RouteTable, WsAcceptOptionsReadTheEnvironmentEachTime) {
  struct Case {
    std::optional<std::string> insecure, origins;
    bool skip;
    std::vector<std::string> patterns;
  } cases[] = {
      {std::nullopt, std::nullopt, false, {}},
      {"1", " a.example ", true, {}},
      {"true", " a.example , ,https://*.b.example,", false, {"a.example", "https://*.b.example"}},
  };
  for (auto& c : cases) {
    // The overrides end with each pass, so a row never sees the settings of the one before.
    env::ScopedOverride i("QUORVEL_BETA_WS_INSECURE", c.insecure), o("QUORVEL_BETA_WS_ORIGINS", c.origins);
    auto opts = api::wsAcceptOptions("quorvel-token.x");
    EXPECT_EQ(opts.insecureSkipVerify, c.skip);
    EXPECT_EQ(opts.originPatterns, c.patterns);
    EXPECT_EQ(opts.subprotocols, std::vector<std::string>{"quorvel-token.x"});
    EXPECT_TRUE(opts.compression);
    EXPECT_EQ(opts.readLimit, 32768u);
  }
  // No protocol gives an empty list, not a list with one empty name.
  EXPECT_TRUE(api::wsAcceptOptions("").subprotocols.empty());
}

TEST_F(RouteTable, UpgradeOriginChecksFollowTheSettings) {
  // The upgrade needs a real socket, and port 0 lets the system pick a free one. The options are
  // read inside the handler, per connection, so each row's settings apply without restarting the
  // server.
  auto s = net::Server::start("127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) {
    auto c = net::wsAcceptOnLoop(net::LoopPool::shared().next(), w, r, api::wsAcceptOptions("quorvel-token.x"));
    if (!c) return;
    // Just the handshake is tested, so the connection is started without callbacks and closed at
    // once.
    c->start({});
    c->close(net::kWsNormalClosure, "");
  });
  ASSERT_TRUE(s.has_value());
  std::string url = "ws://" + (*s)->addr() + "/api/attach";
  auto dial = [&](std::string origin) {
    net::WsDialOptions d;
    d.subprotocols = {"quorvel-token.x"};
    // An empty origin sends no header at all, as clients other than browsers do.
    if (!origin.empty()) d.headers.set("Origin", origin);
    d.timeout = 10s;
    return net::wsDial(url, d);
  };
  // A request without an origin or from the server's own address is taken, a foreign one needs a
  // matching pattern, and "yes" does not switch the check off where "1" does.
  struct Case {
    std::optional<std::string> insecure, origins;
    std::string origin;
    bool ok;
  } cases[] = {
      {std::nullopt, std::nullopt, "", true},
      {std::nullopt, std::nullopt, "http://" + (*s)->addr(), true},
      {std::nullopt, std::nullopt, "https://evil.example", false},
      {std::nullopt, "*.phone.example", "https://app.phone.example", true},
      {std::nullopt, "*.phone.example", "https://evil.example", false},
      {"1", std::nullopt, "https://evil.example", true},
      {"yes", std::nullopt, "https://evil.example", false},
  };
  for (auto& c : cases) {
    env::ScopedOverride i("QUORVEL_BETA_WS_INSECURE", c.insecure), o("QUORVEL_BETA_WS_ORIGINS", c.origins);
    auto conn = dial(c.origin);
    EXPECT_EQ(conn.has_value(), c.ok) << c.origin << " " << c.origins.value_or("") << " " << (conn ? "" : conn.error());
    // The refusal has to be the server's 403; a failed connection or a timeout would not count.
    if (!c.ok && !conn) { EXPECT_NE(conn.error().find("403"), std::string::npos) << conn.error(); }
    if (conn) { EXPECT_EQ((*conn)->subprotocol(), "quorvel-token.x"); }
  }
}

// A refusal says what would be taken: a method the route does not take is
// answered 405 with the methods it does, and a missing or wrong token 401
// with the scheme that gives one.
TEST_F(RouteTable, RefusalsNameWhatTheRouteTakes) {
  // The token is valid here, so the method is the one thing left to refuse. The Allow text is
  // compared whole, order included.
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"PUT", "/api/sessions", "GET, POST, DELETE"},
      {"PUT", "/api/agents/runs", "GET, POST"},
      {"DELETE", "/api/prefs", "GET, PUT, POST"},
      {"GET", "/api/devices/self/revoke", "POST"},
  };
  for (auto& c : cases) {
    auto w = serve(req(c.method, c.path, kOwner));
    EXPECT_EQ(w.code(), 405) << c.method << " " << c.path;
    EXPECT_EQ(w.headers().get("Allow"), c.allow) << c.method << " " << c.path;
  }
  // A missing and a wrong token get the same answer, so it does not tell which it was.
  for (const char* token : {"", "wrong-token"}) {
    auto w = serve(req("GET", "/api/sessions", token));
    EXPECT_EQ(w.code(), 401) << token;
    EXPECT_EQ(w.headers().get("WWW-Authenticate"), "Bearer") << token;
  }
}
