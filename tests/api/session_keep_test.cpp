// Every route that makes a session on the durable host keeps it or refuses
// it: when the first snapshot cannot be written (the state folder is gone
// under a file here, as under a full disk), the answer is 507 and no session
// is left behind to vanish at the next restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/routes.hpp"
#include "fabric/fabric_store.hpp"
#include "fixtures/fakecli.hpp"
#include "identity_fixture.hpp"
#include "net/recorder.hpp"
#include "runs/run_seeding.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;
using identity_test::kOwner;

class SessionKeep : public identity_test::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    tools.emplace(std::vector<std::string>{"claude"});
    setEnv("SHELL", "/bin/bash");
    setEnv("PS1", "$ ");
    setEnv("XDG_STATE_HOME", tools->root() + "/state");
    setEnv("QUORVEL_BETA_STATE", dir.file("sessions"));
    setEnv("QUORVEL_BETA_WEBROOT", dir.file("webroot"));
    std::filesystem::create_directories(dir.file("webroot"));
    fabric::setFabricStoreForTest(fabric::loadFabricStore(dir.file("state/fabric_v1.json")));
    m = session::NewManager();
    m->keepsSessions = true;
    mux.emplace(api::routes(*m));
  }
  void TearDown() override {
    mux.reset();
    for (const auto& s : m->List()) m->Remove(s->ID);
    EXPECT_TRUE(runs::waitSeedersDone(10s));
    m.reset();
    fabric::setFabricStoreForTest(nullptr);
    tools.reset();
    AccessFixture::TearDown();
  }
  net::ResponseRecorder post(const std::string& target, const std::string& body) {
    net::ResponseRecorder w;
    auto r = req("POST", target, kOwner, "127.0.0.1:5000", body);
    mux->serve(w, r);
    return w;
  }
  std::string fabricTask() {
    fabric::fabricTask t;
    t.ID = "task_" + std::to_string(++seq);
    t.AppID = "com.example.app";
    t.Type = "harness.run";
    t.Payload = R"({"harness_id":"claude-code","task":"hello"})";
    t.Status = "queued";
    t.CreatedAt = t.UpdatedAt = util::rfc3339Nano(util::now());
    EXPECT_TRUE(fabric::fabricStore()->putTaskForTest(t));
    return t.ID;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : m->List()) out.push_back(s->ID);
    return out;
  }

  std::optional<fakecli::FakeTools> tools;
  session::ManagerPtr m;
  std::optional<net::Mux> mux;
  int seq = 0;
};

TEST_F(SessionKeep, EveryCreatorRefusesASessionItCannotKeep) {
  // A run made while the disk takes writes, for the "new session" action.
  auto made = post("/api/agents/runs", "{}");
  ASSERT_EQ(made.code(), 200) << made.body();
  const std::string old = json::parse(made.body())["id"];
  EXPECT_TRUE(std::filesystem::exists(dir.file("sessions/" + old + ".json")));  // kept as well

  std::ofstream(dir.file("blocked")) << "a file where the folder's parent should be";
  setEnv("QUORVEL_BETA_STATE", dir.file("blocked/sessions"));
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/sessions", R"({"Shell":"cmd","Cols":80,"Rows":24})"},
      {"/api/agents/runs", "{}"},
      {"/api/agents/actions", json{{"action", "new_session"}, {"run_id", old}}.dump()},
      {"/api/resume-shell", "{}"},
      {"/api/fleet/broadcast", R"({"cmd":"true","confirm":true})"},
      {"/api/v1/fabric/tasks/launch?id=" + fabricTask(), ""},
  };
  for (const auto& c : cases) {
    auto w = post(c.target, c.body);
    EXPECT_EQ(w.code(), 507) << c.target << ": " << w.body();
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(w.body(), util::jsonEncode(json{{"error", session::kCannotKeepSessionText}}) + "\n") << c.target;
    EXPECT_EQ(ids(), std::vector<std::string>{old}) << c.target;
  }
  // The run a refused replacement was to replace is still there.
  EXPECT_NE(m->Get(old), nullptr);
}

}  // namespace
