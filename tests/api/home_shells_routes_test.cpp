// The preference, session home, shells, host capability and health routes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "api/ops/health.hpp"
#include "api/sessions/session_home_routes.hpp"
#include "api/sessions/shells_routes.hpp"
#include "identity/audit.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "session/manager.hpp"
#include "session/prefs.hpp"
#include "session/session_start.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/runtime_info.hpp"

namespace api {
namespace {

// Calls the route handlers directly with hand-built requests and compares the recorded status,
// headers and exact body text. Each test starts with its own temporary directory, which holds the
// device and audit files and serves as the state home, and with a new session manager. The home
// and prefs helpers run one request through one handler and return the recorder, so the calls in a
// test build on each other's effects. SetUp has to redirect the state home and drop cached
// preferences before a handler runs.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array;
    // dir_ takes its own copy.
    char tmpl[] = "/tmp/home-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    xdg_.emplace("XDG_STATE_HOME", dir_);
    stores_ = identity::makeStores(dir_ + "/devices.json", dir_ + "/audit.json");
    session::resetPrefsCacheForTest();
    m_ = session::NewManager();
  }
  void TearDown() override {
    // The manager is released before its directory is deleted. The XDG_STATE_HOME override lasts
    // longer, until the fixture object is destroyed.
    m_.reset();
    session::resetPrefsCacheForTest();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  session::SessionPtr addSession(std::string id, std::string harness, std::string provider) {
    auto s = std::make_shared<session::Session>(sesstest::archivedStart());
    s->ID = id;
    s->Shell = "powershell";
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = harness;
      rec.provider = provider;
      rec.home = "terminal";
    });
    EXPECT_TRUE(m_->adopt(s));
    return s;
  }
  // No router runs here, so the id is set as a path value by hand besides being part of the URL.
  net::ResponseRecorder home(std::string method, std::string id, std::string body) {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, "/api/sessions/" + id + "/home", body);
    r.setPathValue("id", id);
    identity::attachStores(r, stores_);
    handleSessionHome(*m_, w, r);
    return w;
  }
  net::ResponseRecorder prefs(std::string method, std::string body = "") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, "/api/prefs", body);
    handlePrefs(w, r);
    return w;
  }
  std::string dir_;
  // Optional because the override can only be built in SetUp, once dir_ is known.
  std::optional<env::ScopedOverride> xdg_;
  identity::StoresPtr stores_;  // the registry and audit log in dir_
  session::ManagerPtr m_;
};

TEST_F(RoutesTest, PrefsAnswers) {
  auto w = prefs("GET");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"default":"akilli","policies":["ayri","akilli","ortak"],"session_home_policy":"akilli"})"
                      "\n");
  w = prefs("PUT", R"({"session_home_policy":"fancy"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "unknown session_home_policy\n");
  EXPECT_FALSE(util::fileExists(session::prefsPath()));
  // The last body is a valid object behind 5000 spaces, yet it gets the same answer as broken
  // JSON.
  for (std::string bad :
       std::vector<std::string>{"", "{", R"({"session_home_policy":1})", "[]", std::string(5000, ' ') + "{}"}) {
    w = prefs("POST", bad);
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(w.body(), "bad request\n") << bad;
  }
  w = prefs("DELETE");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(), "method\n");
  // The key matches in any letter case and the value is trimmed and lowercased, so " ORTAK " is
  // stored as "ortak".
  w = prefs("POST", R"({"Session_Home_Policy":" ORTAK "})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"session_home_policy":"ortak"})"
                      "\n");
  EXPECT_EQ(session::currentHomePolicy(), "ortak");
  EXPECT_TRUE(util::fileExists(session::prefsPath()));
}

TEST_F(RoutesTest, SessionHomeAnswers) {
  // An empty harness makes s1 a plain shell session with no conversation to show, while s2 can
  // take a home that includes chat.
  auto shell = addSession("s1", "", "powershell");
  auto codex = addSession("s2", "codex", "codex");
  EXPECT_EQ(home("GET", "s1", "").code(), 405);
  auto w = home("POST", "s9", R"({"home":"chat"})");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "no such session\n");
  w = home("PATCH", "s1", "{");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "bad request\n");
  w = home("PATCH", "s1", R"({"home":"sideways"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "home must be terminal, chat or both\n");

  // The value itself is valid, so this is a conflict and not a bad request; the reply reports the
  // home the session still has.
  w = home("POST", "s1", R"({"home":"chat"})");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  auto j = json::parse(w.body());
  EXPECT_EQ(j["error"], "not_chat_capable");
  EXPECT_EQ(j["home"], "terminal");
  EXPECT_EQ(j["reason"], "Bu oturumda okunacak bir konusma yok (kabuk oturumu), Sohbete tasinamaz.");

  // Asking for the home it already has still succeeds and marks the choice as manual.
  w = home("POST", "s1", R"({"home":"terminal"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"home":"terminal","id":"s1"})"
                      "\n");
  EXPECT_TRUE(shell->record().get().homeManual);
  w = home("PATCH", "s2", R"({"home":" Both "})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"home":"both","id":"s2"})"
                      "\n");
  // Written out now because TearDown deletes the directory before stores_ is destroyed.
  stores_->audit->flushNow();
}

TEST_F(RoutesTest, ShellsAndHostcaps) {
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/api/shells");
  handleShells(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  // rfind with position 0 can match only at the start, so this is a prefix test; the path that
  // follows depends on the machine.
  EXPECT_EQ(w.body().rfind(R"({"shells":[{"name":"cmd","label":"Default shell","path":")", 0), 0u) << w.body();

  net::ResponseRecorder caps;
  r = net::makeRequest("GET", "/api/hostcaps");
  handleHostcaps(caps, r);
  EXPECT_EQ(caps.code(), 200);
  auto j = json::parse(caps.body());
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["pty"], "pty");
  EXPECT_TRUE(j["shells"].is_array());
  EXPECT_EQ(j["capabilities"]["shells"], j["shells"].size());
  EXPECT_TRUE(j["num_cpu"].get<int>() > 0);
  EXPECT_FALSE(j["runtime_version"].get<std::string>().empty());
  EXPECT_EQ(caps.body().rfind(R"({"ai_clis":)", 0), 0u) << "keys in byte order";
  // Inside an entry "name" comes before "label", so these keys are not sorted as the top-level
  // ones are.
  EXPECT_NE(caps.body().find(R"("shells":[{"name":"cmd",)"), std::string::npos) << "entries keep their order";

  // Both handlers get the same path, as they are called directly and only the method matters here.
  for (auto* h : {&handleShells, &handleHostcaps}) {
    net::ResponseRecorder post;
    auto pr = net::makeRequest("POST", "/api/hostcaps");
    (*h)(post, pr);
    EXPECT_EQ(post.code(), 405);
    EXPECT_EQ(post.body(), "method\n");
  }
}

TEST_F(RoutesTest, HealthIsLiteralText) {
  net::ResponseRecorder w;
  auto r = net::makeRequest("HEAD", "/health");
  handleHealth(*m_, w, r);
  EXPECT_EQ(w.code(), 200);
  // Compared as text because "ok" precedes "boot" and no newline follows; a parsed comparison
  // would miss both.
  EXPECT_EQ(w.body(), "{\"ok\":true,\"boot\":\"" + util::bootID() + "\"}");
  EXPECT_EQ(util::bootID().size(), 12u);
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");

  net::ResponseRecorder b;
  r = net::makeRequest("GET", "/api/runtime/build");
  handleRuntimeBuild(b, r);
  EXPECT_EQ(b.code(), 200);
  EXPECT_EQ(b.headers().get("Cache-Control"), "no-store");
  auto j = json::parse(b.body());
  for (const char* k : {"built_at", "source_at", "stale", "known"}) EXPECT_TRUE(j.contains(k)) << k;
}

}  // namespace
}  // namespace api
