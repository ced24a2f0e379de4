// Every route that makes a session on the durable host keeps it or refuses
// it: when the first snapshot cannot be written (the state folder is gone
// under a file here, as under a full disk), the answer is 507 and no session
// is left behind to vanish at the next restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fabric/fabric_store.hpp"
#include "route_manager_fixture.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace std::chrono_literals;
using identity_test::kOwner;

class SessionKeep : public api_test::RouteManagerFixture {
 protected:
  SessionKeep() : RouteManagerFixture({"claude"}) {}
  void SetUp() override {
    RouteManagerFixture::SetUp();
    m->keepsSessions = true;
  }
  net::ResponseRecorder post(const std::string& target, const std::string& body) {
    return call("POST", target, kOwner, body);
  }
  std::string fabricTask() {
    auto t = fabricStore->createTask("com.example.app", "keep-key-" + std::to_string(++seq), "harness.run", "",
                                     R"({"harness_id":"claude-code","task":"hello"})");
    EXPECT_TRUE(t) << t.error();
    return t ? t->task.ID : "";
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : m->List()) out.push_back(s->ID);
    return out;
  }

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
