// "/api/harnesses" and "/api/harnesses/install" through the route table,
// with the fake tools on the PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "../identity/access_fixture.hpp"
#include "api/routes.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/fakecli.hpp"
#include "fixtures/instant_auth_checks.hpp"
#include "harness/background.hpp"
#include "harness/claude_catalog.hpp"
#include "harness/cli_catalogs.hpp"
#include "harness/custom_harnesses.hpp"
#include "harness/harness.hpp"
#include "harness/held_hermes_list.hpp"
#include "harness/hermes_catalog.hpp"
#include "harness/local_catalog.hpp"
#include "net/http_client.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "session/manager.hpp"
#include "util/eventually.hpp"
#include "util/json.hpp"

using identity_test::kOwner;
using namespace std::chrono_literals;

namespace {

// Drives the harness routes through the whole route table with fake command-line tools on the
// PATH, then checks replies, the stored manifest and the audit log. SetUp puts the fakes in place
// and clears the catalogs before building the manager and the mux, and TearDown clears the
// catalogs again for the next test. Listing can start background refreshes, so the catalog test
// lists, waits for idle and lists again to see their results. The last test puts the same mux
// behind a real server with one worker.
class HarnessRoutes : public identity_test::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // Tools outside this list, such as grok, count as missing until a test adds them.
    tools.emplace(std::vector<std::string>{"claude", "codex", "gemini", "openclaw"});
    // Exit status 0 makes codex look signed in, which the listing shows as "ready" with
    // "cli_login".
    tools->set("FAKECLI_CODEX_LOGIN_STATUS_EXIT", "0");
    tools->set("FAKECLI_OPENCLAW_MODELS_STATUS_EXIT", "2");
    // The listing's sign-in answers come at once: these tests are not about
    // how long a check's process takes.
    checks.emplace();
    resetCatalogs();
    m = session::NewManager();
    // The routes are built over *m, so the manager comes first here and goes after the mux in
    // TearDown.
    mux.emplace(api::routes(*m, {.fabric = nullptr, .identity = stores}));
  }
  void TearDown() override {
    mux.reset();
    m.reset();
    // Background refreshes may still be using the fake tools, so they get up to ten seconds to
    // finish before the checks and the tools are taken away.
    harness::waitBackgroundIdleForTest(std::chrono::seconds(10));
    checks.reset();
    resetCatalogs();
    tools.reset();
    AccessFixture::TearDown();
  }
  net::ResponseRecorder call(const std::string& method, const std::string& target, const std::string& body = "",
                             const std::string& token = kOwner) {
    net::ResponseRecorder w;
    auto r = req(method, target, token, "203.0.113.7:4000", body);
    mux->serve(w, r);
    return w;
  }
  // These catalogs are not part of the manager or the mux, so rebuilding those two would not clear
  // what an earlier test left.
  static void resetCatalogs() {
    harness::resetClaudeCatalogForTest();
    harness::resetCLICatalogsForTest();
    harness::resetHermesCatalogForTest();
    harness::resetLocalCatalogForTest();
  }
  json list() {
    auto w = call("GET", "/api/harnesses");
    EXPECT_EQ(w.code(), 200);
    return json::parse(w.body())["harnesses"];
  }

  // Optional members let SetUp and TearDown choose when each one is built and destroyed, instead
  // of leaving it to the order of declaration.
  std::optional<fakecli::InstantAuthChecks> checks;
  std::optional<fakecli::FakeTools> tools;
  session::ManagerPtr m;
  std::optional<net::Mux> mux;
};

}  // namespace

TEST_F(HarnessRoutes, ListingIsSortedWithStatusAndHealth) {
  // An empty token replaces the default owner token, so the request is refused before any listing
  // is made.
  EXPECT_EQ(call("GET", "/api/harnesses", "", "").code(), 401);
  auto w = call("POST", "/api/harnesses");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(), "method\n");

  json l = list();
  std::vector<std::string> ids;
  for (const auto& h : l) ids.push_back(h["id"]);
  // Sorted by name ("Antigravity CLI", "Bash (login)", "ChatGPT", ...);
  // the two Gemini harnesses are never listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"agy", "wsl-bash", "codex", "claude-code", "cursor-agent", "droid", "grok",
                                           "hermes", "ollama", "openclaw", "opencode", "pi", "powershell"}));
  // An unknown id gives a null value, so a harness that dropped out of the listing fails the
  // comparisons below instead of ending the loop early with a wrong record.
  auto byId = [&](const std::string& id) {
    for (const auto& h : l)
      if (h["id"] == id) return h;
    return json();
  };
  json codex = byId("codex");
  EXPECT_EQ(codex["status"], "installed");
  // The path shows that the fake was found, not a codex installed on the machine running the
  // tests.
  EXPECT_EQ(codex["path"], tools->bin() + "/codex");
  EXPECT_EQ(codex["health"]["state"], "ready");
  EXPECT_EQ(codex["health"]["auth_mode"], "cli_login");
  EXPECT_EQ(codex["has_resume"], true);
  EXPECT_EQ(codex["skills"][1]["command"], "codex exec {{task}}");
  EXPECT_EQ(byId("openclaw")["health"]["auth_mode"], "provider_config");
  json grok = byId("grok");
  EXPECT_EQ(grok["status"], "missing");
  // The whole object is compared, so a missing tool must not carry extra keys such as "auth_mode".
  EXPECT_EQ(grok["health"], json::parse(R"({"installed":false,"authed":false,"state":"missing",
                                            "message":"Grok is not installed on this PC"})"));
  EXPECT_FALSE(grok.contains("skills"));
  // The record's own key order, empty keys left out.
  const std::string body = call("GET", "/api/harnesses").body();
  // Compared as raw text because parsing into json sorts the keys and would hide their order.
  const std::string bash =
      "{\"id\":\"wsl-bash\",\"name\":\"Bash (login)\",\"provider\":\"wsl\",\"default_shell\":\"wsl\","
      "\"entrypoint\":\"bash\",\"capabilities\":[\"shell\"],\"builtin\":true,\"status\":\"installed\",";
  EXPECT_NE(body.find(bash), std::string::npos) << body.substr(0, 300);
}

TEST_F(HarnessRoutes, InstallErrorsAndStoredManifest) {
  struct Case {
    const char* method;
    std::string body;
    int code;
    const char* text;
  } cases[] = {
      {"PUT", "{}", 405, "method\n"},
      {"POST", "", 400, "id and name required\n"},
      {"POST", "not json", 400, "bad request\n"},
      {"POST", "[1]", 400, "bad request\n"},
      {"POST", R"({"name":7})", 400, "bad request\n"},
      {"POST", R"({"name":"x","description":")" + std::string(70000, 'd') + "\"}", 400, "bad request\n"},
      {"POST", R"({"name":"No Command"})", 400, "entrypoint or command_templates.interactive required\n"},
  };
  // An empty body counts as an empty object and gets as far as the missing name, while broken
  // JSON, a non-object and a wrong type are bad requests. The 70000-character description is
  // well-formed, so it is refused for its size. "No Command" passes the id check without an id,
  // since one is made from the name.
  for (const auto& c : cases) {
    auto w = call(c.method, "/api/harnesses/install", c.body);
    EXPECT_EQ(w.code(), c.code) << c.body.substr(0, 40);
    EXPECT_EQ(w.body(), c.text) << c.body.substr(0, 40);
  }
  // No refused request may have created the state file.
  EXPECT_FALSE(util::fileExists(harness::harnessStatePath()));

  // "Name" is accepted with a capital letter. The status, health and builtin sent here are the
  // server's to decide, so the reply must not echo them.
  auto w = call("POST", "/api/harnesses/install",
                R"({"Name":"My Tool","entrypoint":"mytool","status":"installed","health":{"installed":true},
                    "builtin":true,"extra":"ignored"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  json out = json::parse(w.body());
  EXPECT_EQ(out["ok"], true);
  // The id comes from the name: "My Tool" becomes "my-tool".
  EXPECT_EQ(out["harness"]["id"], "my-tool");
  EXPECT_EQ(out["harness"]["builtin"], false);
  EXPECT_EQ(out["harness"]["default_shell"], "cmd");
  for (const char* k : {"status", "path", "health", "extra"}) EXPECT_FALSE(out["harness"].contains(k)) << k;
  EXPECT_EQ(identity_test::fileMode(harness::harnessStatePath()), 0600u);
  json stored = json::parse(util::readFile(harness::harnessStatePath()).value());
  ASSERT_EQ(stored.size(), 1u);
  // The status is worked out for a listing and does not belong in the file.
  EXPECT_FALSE(stored[0].contains("status"));
  bool audited = false;
  for (const auto& e : auditLog->entries()) audited |= e.Action == "harness.install" && e.Detail == "my-tool";
  EXPECT_TRUE(audited);

  // Same id again: replaced in place; "codex" is listed among the custom
  // ones, but lookups still give the built-in one.
  ASSERT_EQ(call("POST", "/api/harnesses/install", R"({"id":"codex","name":"Other Codex","entrypoint":"x"})").code(),
            200);
  ASSERT_EQ(call("POST", "/api/harnesses/install", R"({"id":"my-tool","name":"Renamed","entrypoint":"y"})").code(),
            200);
  stored = json::parse(util::readFile(harness::harnessStatePath()).value());
  ASSERT_EQ(stored.size(), 2u);
  // "my-tool" keeps index 0 under its new name, and "codex" is appended after it.
  EXPECT_EQ(stored[0]["name"], "Renamed");
  EXPECT_EQ(stored[1]["id"], "codex");
  json l = list();
  std::vector<std::string> tail;
  for (const auto& h : l)
    if (h["builtin"] == false) tail.push_back(h["name"]);
  // The listing sorts by name, so this order is the reverse of the one in the file.
  EXPECT_EQ(tail, (std::vector<std::string>{"Other Codex", "Renamed"}));
  auto [found, ok] = harness::findHarness("codex");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(found.Builtin);
  EXPECT_EQ(found.Name, "ChatGPT");
}

TEST_F(HarnessRoutes, ProbeRoute) {
  struct Case {
    const char* method;
    std::string body;
    int code;
    std::string text;
  } cases[] = {
      {"GET", "", 405, "method\n"},
      {"POST", "", 400, "address required\n"},
      {"POST", "{", 400, "bad request\n"},
      {"POST", R"({"server_kind":"lmstudio","base_url":"http://127.0.0.1:1"})", 400, "unknown server kind\n"},
      {"POST", R"({"server_kind":"ollama","base_url":"http://8.8.8.8:11434"})", 400,
       "address must be on this PC or your own private network\n"},
      {"POST", R"({"base_url":"http://127.0.0.1:11434/v1"})", 400,
       "enter the server root only, without /v1 or any other path\n"},
      {"POST", R"({"base_url":")" + std::string(5000, 'x') + "\"}", 400, "bad request\n"},
  };
  // An unknown kind is refused even with a loopback address, a public address even with a known
  // kind. The 5000-character address is well-formed JSON, so its refusal is about size; the limit
  // here is lower than the length the install test needs to exceed its own.
  for (const auto& c : cases) {
    auto w = call(c.method, "/api/harnesses/probe", c.body);
    EXPECT_EQ(w.code(), c.code) << c.body.substr(0, 60);
    EXPECT_EQ(w.body(), c.text) << c.body.substr(0, 60);
  }
  fakemodels::FakeModelServer srv;
  srv.answer({200, fakemodels::FakeModelServer::openAIModels({"m1"})});
  // The trailing slash is accepted, and the reply gives the base address without it.
  auto w = call("POST", "/api/harnesses/probe", R"({"base_url":")" + srv.base() + R"(/"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body()),
            json::parse(R"({"state":"ready","endpoint":")" + srv.endpoint() + R"(","base_url":")" + srv.base() +
                        R"(","models":[{"id":"m1","label":"m1"}],"message":""})"));
  srv.answer({200, R"({"data":[]})"});
  json none = json::parse(call("POST", "/api/harnesses/probe", R"({"base_url":")" + srv.base() + R"("})").body());
  // An empty model list comes back as null, not as an empty array, and the message tells the user
  // why.
  EXPECT_TRUE(none["models"].is_null());
  EXPECT_EQ(none["message"], srv.endpoint() + " answers, but offers no model");
  int audits = 0;
  for (const auto& e : auditLog->entries())
    audits += e.Action == "harness.probe" && e.Detail == "openai-compat " + srv.endpoint();
  EXPECT_EQ(audits, 2);
}

TEST_F(HarnessRoutes, CatalogSourcesInTheListing) {
  // Asked before the files below exist, so the list is empty. Without the reset that empty answer
  // would be reused later in this test.
  EXPECT_EQ(call("GET", "/api/hermes/models").body(), "{\"providers\":[]}\n");
  EXPECT_EQ(call("POST", "/api/hermes/models").code(), 405);
  harness::resetHermesCatalogForTest();  // the groups are kept for 120 s

  for (const char* t : {"grok", "droid"}) tools->add(t);
  // Unset so that settings of the machine running the tests cannot lead the lookups away from the
  // fake home.
  tools->set("LOCALAPPDATA", std::nullopt);
  tools->set("CLAUDE_CONFIG_DIR", std::nullopt);
  tools->set("CODEX_HOME", std::nullopt);
  // Nothing is expected to listen on port 1, so the Ollama check fails with a known endpoint in
  // its message.
  tools->set("QUORVEL_BETA_OLLAMA_URL", "http://127.0.0.1:1");
  // Each tool's canned output, like the files below, feeds one catalog, and the source names
  // checked later tell which of them was read.
  tools->set("FAKECLI_CLAUDE_HELP_OUT", "  --model <m>  alias ('opus')\n");
  tools->set("FAKECLI_GROK_MODELS_OUT", "You are logged in\n* grok-4.3 (default)\n");
  tools->set("FAKECLI_DROID_EXEC_OUT", "Available Models:\n  glm-4.6  GLM 4.6 (default)\n");
  tools->writeHome(".codex/models_cache.json", R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"}]})");
  tools->writeHome(".config/hermes/config.yaml",
                   "custom_providers:\n  - name: ZAI Coding\n    models:\n      glm-5.2: {}\n");
  tools->writeHome(".config/hermes/provider_models_cache.json", R"({"deepseek":{"models":["deepseek-chat"]}})");
  // The cache file lists the DeepSeek models, and this variable supplies the sign-in that is later
  // reported as "pc_environment".
  tools->set("DEEPSEEK_API_KEY", "k");
  tools->add("hermes");
  fakemodels::FakeModelServer srv;
  srv.answer({200, fakemodels::FakeModelServer::ollamaTags({"llama3"})});
  // No entrypoint is given: a server kind with its address is enough, unlike "No Command" in the
  // install test. The id becomes "box".
  ASSERT_EQ(call("POST", "/api/harnesses/install",
                 R"({"name":"Box","server_kind":"ollama","base_url":")" + srv.base() + R"("})")
                .code(),
            200);

  list();  // starts the background refreshes
  // The second listing can show the refreshed catalogs only once the background work has ended, so
  // a timeout stops the test here.
  ASSERT_TRUE(harness::waitBackgroundIdleForTest(std::chrono::seconds(20)));
  std::map<std::string, std::string> sources;
  json ollama;
  for (const auto& h : list()) {
    // Harnesses without a catalog source get an empty string, so a lost source shows up as a
    // failed comparison, not an exception.
    sources[h["id"]] = h.value("model_catalog_source", "");
    if (h["id"] == "ollama") ollama = h;
  }
  EXPECT_EQ(sources["claude-code"], "claude-help");
  EXPECT_EQ(sources["codex"], "codex-model-cache");
  EXPECT_EQ(sources["grok"], "grok-models");
  EXPECT_EQ(sources["droid"], "droid-models");
  EXPECT_EQ(sources["box"], "local-endpoint");
  EXPECT_EQ(sources["hermes"], "hermes-config");
  EXPECT_EQ(ollama["health"]["endpoint"], "127.0.0.1:1");
  EXPECT_EQ(ollama["health"]["state"], "daemon_unreachable");
  EXPECT_EQ(ollama["health"]["message"], "Nothing is answering at 127.0.0.1:1");
  // Status and health are separate: the entry stays "custom" although its server cannot be
  // reached.
  EXPECT_EQ(ollama["status"], "custom");

  json hermes = json::parse(call("GET", "/api/hermes/models").body());
  ASSERT_EQ(hermes["providers"].size(), 2u);
  // The configured name "ZAI Coding" is turned into "zai-coding" behind a "custom:" prefix, and it
  // comes before the cached provider.
  EXPECT_EQ(hermes["providers"][0]["id"], "custom:zai-coding");
  EXPECT_EQ(hermes["providers"][1]["auth_mode"], "pc_environment");
}

// While the first Hermes list is being built, a reply that shows it waits
// for the build without a worker: a server of one worker answers others
// meanwhile, and the held reply carries the list once it is there.
TEST_F(HarnessRoutes, HermesModelsWaitForTheFirstListWithoutAWorker) {
  // The stored refresh token is what makes anthropic a signed-in provider once the list is built.
  tools->writeHome(".config/hermes/auth.json", R"({"providers":{"anthropic":{"tokens":{"refresh_token":"r"}}}})");
  // The build has to be held before the client asks, or the reply could be finished at once and
  // nothing would wait.
  HeldHermesList first;
  ASSERT_TRUE(first.holding());
  net::ServerOptions o;
  // With a single worker, a held reply that kept it would leave the second request unanswered
  // until its 15-second timeout.
  o.workers = &net::WorkerPool::create(1);
  auto srv = net::Server::start(
      "127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); }, o);
  ASSERT_TRUE(srv) << srv.error();
  auto get = [&](const std::string& path) {
    net::ClientRequest cr;
    cr.url = "http://" + (*srv)->addr() + path;
    cr.headers.set("Authorization", std::string("Bearer ") + kOwner);
    cr.timeout = 15s;
    return net::httpDo(cr);
  };
  // Starts as a failure, so the check after the join passes only if the thread stored a real
  // reply.
  util::Result<net::ClientResponse> held = util::fail("not yet");
  // The call blocks until the list is released, so it needs its own thread. "held" is written
  // there and read here only after the join, which makes a lock unnecessary.
  std::thread client([&] { held = get("/api/hermes/models"); });
  // Without this wait the second request might be served before the first is held, and would prove
  // nothing about the worker.
  EXPECT_TRUE(eventually([] { return harness::hermesListWaitersForTest() == 1; }, 10s));
  // The only worker is free: another request is answered meanwhile.
  auto other = get("/api/shells");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->status, 200);
  // Supplies the models and lets the build finish, which completes the waiting reply.
  EXPECT_TRUE(first.release(R"({"anthropic":{"models":["claude-sonnet-4"]}})"));
  client.join();
  ASSERT_TRUE(held) << held.error();
  json got = json::parse(held->body);
  ASSERT_EQ(got["providers"].size(), 1u) << held->body;
  EXPECT_EQ(got["providers"][0]["id"], "anthropic");
  // The held reply must be the finished list, not an interim one marked as still loading.
  EXPECT_FALSE(got.contains("loading"));
  (*srv)->stop();
}
