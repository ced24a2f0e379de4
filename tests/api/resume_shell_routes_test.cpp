// "/api/resume-shell": a shell in the workspace a client names by path, by
// folder name only, or in the home folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/sessions/resume_shell_routes.hpp"
#include "identity/audit.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Posts workspaces to the resume-shell handler over a real session manager and checks which folder
// the new shell lands in and how the match is labelled. known() enters archived sessions, which
// give the manager a workspace to match or fill its table without starting consoles. The members
// depend on their order: the temporary folder comes first, because the environment overrides and
// the stores are built from its path.
class ResumeShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = session::NewManager();
    // Whatever command is asked for, bash starts without its start-up files; the folder, size and
    // environment are passed on, so the chosen folder still counts.
    m->startConsole = [](const std::vector<std::string>&, const std::string& dir, int c, int r,
                         const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
      return platform::Pty::start({"bash", "--norc", "--noprofile"}, dir, c, r, env);
    };
    fs::create_directories(d / "home");
    fs::create_directories(d / "src/MyApp");
  }
  void TearDown() override {
    // Sessions are closed while their manager still exists.
    for (const auto& s : m->List()) s->Close();
    m.reset();
  }
  void known(const std::string& id, const std::string& workspace) {
    auto s = std::make_shared<session::Session>(sesstest::archivedStart());
    // Id, shell and workspace are set before adopt(), so the manager never holds a half-filled
    // session.
    s->ID = id;
    s->Shell = "cmd";
    s->record().update([&](session::RunInfo& rec) { rec.workspace = workspace; });
    ASSERT_TRUE(m->adopt(s));
  }
  net::ResponseRecorder post(const std::string& body, const std::string& method = "POST") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, "/api/resume-shell", body);
    // No route table is involved here, so the stores the handler audits to are attached by hand.
    identity::attachStores(r, stores);
    api::handleResumeShell(*m, w, r);
    return w;
  }
  ::TempDir d;
  env::ScopedOverride home{"HOME", d / "home"};
  env::ScopedOverride audit{"QUORVEL_BETA_AUDIT", d / "audit.json"};
  identity::StoresPtr stores = identity::makeStores(d / "devices.json", d / "audit.json");
  session::ManagerPtr m;
};

TEST_F(ResumeShellTest, ExactNameAndHome) {
  known("s1", d / "src/MyApp");
  // Blanks around a path are dropped. The second path does not exist here, but its last part,
  // myapp, matches MyApp whatever the case. A path that matches nothing falls back to the home
  // folder instead of being refused.
  struct Case {
    std::string workspace, cwd, matched;
  } cases[] = {
      {"  " + d / "src/MyApp" + " ", d / "src/MyApp", "exact"},
      {"C:\\Users\\me/code/myapp", d / "src/MyApp", "name"},
      {"", d / "home", "home"},
      {"/nowhere/else", d / "home", "home"},
  };
  for (const auto& c : cases) {
    auto w = post(json{{"workspace", c.workspace}}.dump());
    ASSERT_EQ(w.code(), 200) << c.workspace << " " << w.body();
    json b = json::parse(w.body());
    EXPECT_EQ(b["cwd"], c.cwd) << c.workspace;
    EXPECT_EQ(b["matched"], c.matched) << c.workspace;
    auto s = m->Get(b["sessionId"]);
    ASSERT_TRUE(s);
    // The title carries the last part of the folder, such as "resume: MyApp".
    EXPECT_EQ(s->record().get().title, "resume: " + fs::path(c.cwd).filename().string());
    EXPECT_EQ(s->record().get().run, "");
  }
  bool audited = false;
  for (const auto& e : stores->audit->entries()) audited = audited || e.Action == "resume-shell";
  EXPECT_TRUE(audited);
}

TEST_F(ResumeShellTest, Refusals) {
  EXPECT_EQ(post("{}", "GET").code(), 405);
  auto big = post(json{{"workspace", std::string(4200, 'a')}}.dump());
  EXPECT_EQ(big.code(), 400);
  EXPECT_EQ(big.body(), "bad request\n");
  EXPECT_EQ(post("[1]").code(), 400);
  EXPECT_EQ(post(R"({"workspace":3})").code(), 400);
  // Archived sessions take up places too: s100 to s131 fill the table without one console.
  for (int i = 0; i < 32; ++i) known("s" + std::to_string(100 + i), "");
  auto full = post("{}");
  EXPECT_EQ(full.code(), 429);
  EXPECT_EQ(full.body(), "session limit reached\n");
  // Still the 32 entered above, so none of the refused requests left a session behind.
  EXPECT_EQ(m->List().size(), 32u);
}

}  // namespace
