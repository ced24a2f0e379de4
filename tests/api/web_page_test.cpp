// The web page's own script, run in node against the real API: it lists the
// sessions the agent answers with.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "api/routes.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/stores.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "session/manager.hpp"
#include "session/session_start.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace {

// Serves the real API on loopback with three sessions, then has node run a harness script with the
// page's script, the address and a token, and checks the JSON that it prints. The function here
// passes its arguments through the shell, so callers quote paths. Error output is merged in, so a
// script failure shows in the test's message, and a hung run ends after 30 seconds.
std::string runNode(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("timeout 30 node " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(WebPage, ListsTheSessionsOfTheRealReply) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  std::string tmpl = (std::filesystem::temp_directory_path() / "web-page-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  {
    // Set before the manager and routes are built, and kept in this block so that they end before
    // the folder is removed.
    env::ScopedOverride home("XDG_STATE_HOME", dir), state("QUORVEL_BETA_STATE", dir + "/sessions"),
        auditPath("QUORVEL_BETA_AUDIT", dir + "/audit.json"), devices("QUORVEL_BETA_DEVICES", dir + "/devices.json"),
        token("QUORVEL_BETA_TOKEN", "page-token"), delay("QUORVEL_BETA_AUTH_DELAY_MS", "0");
    // This state outlives a test, so it is reset here and again at the end, after a wrong token
    // has been tried.
    identity::resetAuthStateForTest();
    auto m = session::NewManager();
    // Adopted with s10 first, so the expected order s1, s2, s10 can come neither from adoption nor
    // from sorting as text, which puts s10 before s2.
    for (const char* id : {"s10", "s1", "s2"}) {
      auto s = std::make_shared<session::Session>(sesstest::archivedStart());
      s->ID = id;
      s->Shell = "bash";
      s->record().update([&](session::RunInfo& rec) { rec.title = std::string("title of ") + id; });
      ASSERT_TRUE(m->adopt(s));
    }
    net::Mux mux = api::routes(
        *m, {.fabric = nullptr, .identity = identity::makeStores(dir + "/devices.json", dir + "/audit.json")});
    auto srv = net::Server::start("127.0.0.1:0", mux.handler());
    ASSERT_TRUE(srv.has_value());
    const std::string page = std::string(AGENT_SOURCE_DIR) + "/web/app.js";
    const std::string harness = std::string(AGENT_SOURCE_DIR) + "/tests/api/web_page_harness.js";
    std::string out = runNode("'" + harness + "' '" + page + "' 'http://" + (*srv)->addr() + "' page-token");
    auto v = util::jsonDecodeFirst(out);
    ASSERT_TRUE(v) << out;
    EXPECT_EQ((*v)["status"], "connected") << out;
    EXPECT_TRUE((*v)["sessionsShown"].get<bool>()) << out;
    // By number: s2 before s10.
    EXPECT_EQ((*v)["items"],
              json::array({"s1  title of s1  (closed)", "s2  title of s2  (closed)", "s10  title of s10  (closed)"}))
        << out;
    // A wrong token shows the refusal, not an empty list.
    out = runNode("'" + harness + "' '" + page + "' 'http://" + (*srv)->addr() + "' wrong");
    // Each run is a new node process, so nothing from the accepted run carries over.
    v = util::jsonDecodeFirst(out);
    ASSERT_TRUE(v) << out;
    EXPECT_EQ((*v)["status"], "401 Unauthorized") << out;
    (*srv)->stop();
    identity::resetAuthStateForTest();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
