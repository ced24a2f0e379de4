// The host report, the fleet broadcast's plan/confirm rules and session
// limit, and the main-device preference route.
#include <filesystem>

#include "../identity/access_fixture.hpp"
#include "api/mesh/fleet_routes.hpp"
#include "api/mesh/main_device.hpp"
#include "mesh/agent_key.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

using identity_test::AccessFixture;

namespace {

// Calls the host report, broadcast and main-device handlers directly and compares recorded
// replies, so no route table takes part. One fixture owns a session manager whose console start is
// swapped for a counted plain bash, which lets a test tell a plan from a real run. The other owns
// a preference store with its file path, so memory and disk can be compared. Both point the
// environment into the test's directory before building these objects.
class FleetRoutesTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    setEnv("HOME", dir.path());
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_STATE", dir.file("sessions"));
    setEnv("QUORVEL_BETA_AGENT_KEY", dir.file("state/agent_ed25519"));
    // The blanks around the role are deliberate: the report must show it trimmed, as "worker".
    setEnv("QUORVEL_BETA_FLEET_ROLE", " worker ");
    m = session::NewManager();
    // Ignores argv and starts bash without its startup files, keeping the directory, size and
    // environment asked for. The lambda captures this fixture, so the manager must not be used
    // after it.
    m->startConsole = [this](const std::vector<std::string>& argv, const std::string& d, int c, int r,
                             const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
      started++;
      return platform::Pty::start({"bash", "--norc", "--noprofile"}, d, c, r, env);
    };
  }
  void TearDown() override {
    // Runs leave live shells behind, so they are closed while the manager still lists them.
    for (const auto& s : m->List()) s->Close();
    m.reset();
    AccessFixture::TearDown();
  }
  net::ResponseRecorder broadcast(const std::string& body) {
    auto r = req("POST", "/api/fleet/broadcast", identity_test::kOwner, "203.0.113.7:4000", body);
    net::ResponseRecorder w;
    api::handleFleetBroadcast(*m, w, r);
    return w;
  }
  session::ManagerPtr m;
  int started = 0;
};

TEST_F(FleetRoutesTest, HostReportSaysWhatThisHostIs) {
  auto r = req("GET", "/api/whoami", identity_test::kOwner);
  net::ResponseRecorder w;
  api::handleWhoami(*m, w, r);
  ASSERT_EQ(w.code(), 200);
  auto doc = ordered_json::parse(w.body());
  std::vector<std::string> keys;
  // ordered_json keeps the order of the reply, so this comparison pins the order of the keys as
  // well as their names.
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "label", "channel", "os", "arch", "arch_badge", "version",
                                            "agent_pub", "main_device", "sessions", "uptime_secs", "capabilities",
                                            "shells", "fleet_role", "workspaces"}));
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["arch_badge"], "linux/" + doc["arch"].get<std::string>());
  EXPECT_EQ(doc["agent_pub"], mesh::agentPubB64());
  EXPECT_EQ(doc["fleet_role"], "worker");
  EXPECT_EQ(doc["sessions"], 0);
  EXPECT_EQ(doc["main_device"]["configured"], false);
}

// A command runs only with confirm true and dryRun not true. Leaving out confirm gives a plan, but
// an explicit dryRun of false without it is refused.
TEST_F(FleetRoutesTest, PlanOrRunMatrix) {
  struct Case {
    const char* body;
    int status;
    const char* outcome;  // "plan", "run" or the error text
  };
  const Case cases[] = {
      {R"({"cmd":" echo hi "})", 200, "plan"},
      {R"({"cmd":"echo hi","confirm":false})", 200, "plan"},
      {R"({"cmd":"echo hi","dryRun":true,"confirm":true})", 200, "plan"},
      {R"({"cmd":"echo hi","dryRun":false})", 400, "confirm required\n"},
      {R"({"cmd":"   ","confirm":true})", 400, "cmd required\n"},
      {R"({"cmd":7})", 400, "bad request\n"},
      {"not json", 400, "bad request\n"},
      {R"({"cmd":"echo hi","confirm":true})", 200, "run"},
      {R"({"cmd":"echo hi","dryRun":false,"confirm":true})", 200, "run"},
  };
  for (const auto& c : cases) {
    // The counter keeps growing through the table, so each case compares with its own starting
    // value.
    int before = started;
    auto w = broadcast(c.body);
    EXPECT_EQ(w.code(), c.status) << c.body << " " << w.body();
    if (std::string(c.outcome) == "plan") {
      auto plan = json::parse(w.body())["plan"];
      // The first case sends " echo hi " and must get "echo hi" back. The directory defaults to
      // HOME, which SetUp set to dir.path().
      EXPECT_EQ(plan["cmd"], "echo hi");
      EXPECT_EQ(plan["shell"], "cmd");
      EXPECT_EQ(plan["cwd"], dir.path());
      EXPECT_EQ(started, before) << c.body;
    } else if (std::string(c.outcome) == "run") {
      std::string id = json::parse(w.body())["sessionId"];
      EXPECT_TRUE(m->Get(id)) << c.body;
      EXPECT_EQ(started, before + 1);
    } else {
      EXPECT_EQ(w.body(), c.outcome) << c.body;
      EXPECT_EQ(started, before);
    }
  }
  EXPECT_EQ(broadcast(std::string(5000, ' ')).body(), "bad request\n");
  bool audited = false;
  // The detail has something before the command that is not pinned here, hence the match on its
  // end.
  for (const auto& e : auditLog->entries()) audited |= e.Action == "fleet.broadcast" && e.Detail.ends_with(" echo hi");
  EXPECT_TRUE(audited);
}

TEST_F(FleetRoutesTest, TitleIsCutAtSixtyCharacters) {
  std::string cmd(70, 'x');
  // The prefix takes 11 characters, leaving 49 of the 60 for the command. The ellipsis is added on
  // top of those 60.
  EXPECT_EQ(api::broadcastTitle(cmd), "broadcast: " + std::string(49, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(api::broadcastTitle(std::string(49, 'x')), "broadcast: " + std::string(49, 'x'));
  // Characters are counted, not bytes: 11 + 48 + 2 is 61, so one is cut. A cut at byte 60 would
  // split the first two-byte letter.
  EXPECT_EQ(api::broadcastTitle(std::string(48, 'x') + "\xC3\xA9\xC3\xA9"),
            "broadcast: " + std::string(48, 'x') + "\xC3\xA9\xE2\x80\xA6");
}

TEST_F(FleetRoutesTest, ThirtyTwoSessionsOfAnyStateRefuseMore) {
  for (int i = 0; i < 32; i++) {
    // These sessions are adopted from an archived start and never run here, so the limit of 32
    // counts what the manager holds, not live consoles.
    auto s = std::make_shared<session::Session>(sesstest::archivedStart());
    s->ID = "old-" + std::to_string(i);
    s->Shell = "cmd";
    ASSERT_TRUE(m->adopt(s));
  }
  auto w = broadcast(R"({"cmd":"echo hi","confirm":true})");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "session limit reached\n");
  // The refusal must come before a console is started.
  EXPECT_EQ(started, 0);
}

// Keeps the path beside the store so that a test can load a second store from the same file and
// see what was really written.
class MainDeviceTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    setEnv("QUORVEL_BETA_AGENT_KEY", dir.file("state/agent_ed25519"));
    path = dir.file("state/fleet_main_device.json");
    store = identity::loadMainDeviceStore(path);
  }
  net::ResponseRecorder call(const std::string& method, const std::string& token, const std::string& body = "") {
    auto r = req(method, "/api/fleet/main-device", token, "203.0.113.7:4000", body);
    net::ResponseRecorder w;
    api::handleFleetMainDeviceStore(*store, w, r);
    return w;
  }
  std::string path;
  std::unique_ptr<identity::mainDeviceStore> store;
};

TEST_F(MainDeviceTest, SetClearAndRefusals) {
  auto get = call("GET", identity_test::kOwner);
  ASSERT_EQ(get.code(), 200);
  // With nothing chosen the view gives this host's own key, so only "configured" tells a choice
  // from the default.
  EXPECT_EQ(json::parse(get.body()),
            (json{{"agent_pub", mesh::agentPubB64()}, {"configured", false}, {"updated", ""}}));

  std::string other = identity_test::Ed25519Key().publicB64();
  auto set = call("POST", identity_test::kOwner, json{{"agent_pub", other}}.dump());
  ASSERT_EQ(set.code(), 200) << set.body();
  auto view = json::parse(set.body());
  EXPECT_EQ(view["agent_pub"], other);
  EXPECT_EQ(view["configured"], true);
  EXPECT_FALSE(view["updated"].get<std::string>().empty());
  // A fresh load shows that the key reached the disk and not just the store in memory.
  EXPECT_EQ(identity::loadMainDeviceStore(path)->get().AgentPub, other);
  EXPECT_EQ(identity_test::fileMode(path), 0600u);

  // These 44 characters do decode to 32 bytes, but "B" sets one of the two spare bits that
  // canonical base64 leaves zero. The other cases lack the final character or are not base64 at
  // all.
  std::string nonCanonical = std::string(42, 'A') + "B=";
  for (const std::string& bad : {other.substr(0, 43), nonCanonical, std::string("not base64")}) {
    auto w = call("POST", identity_test::kOwner, json{{"agent_pub", bad}}.dump());
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(w.body(), "invalid agent public key\n");
  }
  // Refused keys must leave both the store and its file as they were.
  EXPECT_EQ(store->get().AgentPub, other);
  EXPECT_EQ(identity::loadMainDeviceStore(path)->get().AgentPub, other);

  auto [id, tok] = addDevice("phone", false);
  // An invalid key gives 400, so the 403 shows that the caller is refused whatever the body holds.
  auto denied = call("POST", tok, json{{"agent_pub", ""}}.dump());
  EXPECT_EQ(denied.code(), 403);
  EXPECT_EQ(denied.body(), "device admin not permitted for main device\n");

  auto put = call("PUT", identity_test::kOwner);
  EXPECT_EQ(put.code(), 405);
  EXPECT_EQ(put.headers().get("Allow"), "GET, POST");

  // A body without a key clears the choice. The file stays and holds an empty object.
  auto clear = call("POST", identity_test::kOwner, "{}");
  ASSERT_EQ(clear.code(), 200);
  EXPECT_EQ(json::parse(clear.body())["configured"], false);
  EXPECT_EQ(util::readFile(path).value_or(""), "{}");
  int audits = 0;
  for (const auto& e : auditLog->entries()) audits += e.Action == "fleet.main_device";
  // One entry for setting and one for clearing; the bad keys, the denied device and the PUT add
  // none.
  EXPECT_EQ(audits, 2);
}

TEST_F(MainDeviceTest, AnInvalidKeyOnDiskIsIgnored) {
  ASSERT_TRUE(util::ensureDir(dir.file("state")));
  // Written straight to disk, past the route's key check, so loading has to check the key itself.
  ASSERT_TRUE(util::writeFileAtomic(path, R"({"agent_pub":"short","updated":"2026-01-01T00:00:00Z"})"));
  auto s = identity::loadMainDeviceStore(path);
  EXPECT_EQ(s->get().AgentPub, "");
  EXPECT_EQ(api::mainDeviceView(*s)["configured"], false);
}

}  // namespace
