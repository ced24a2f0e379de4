// The session routes: list, create, remove, flush, rename, send, preview and
// the active session, over a manager whose consoles are real bash shells
// without start-up files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/identity/anomaly.hpp"
#include "api/routes.hpp"
#include "api/sessions/sessions_routes.hpp"
#include "api/usage/usage_routes.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/persist.hpp"
#include "session/run_ledger.hpp"
#include "session/session_start.hpp"
#include "session/session_test_support.hpp"
#include "util/env.hpp"
#include "util/eventually.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

// Calls the session and usage handlers directly, over a manager whose consoles are bash in a
// folder made for each test. Most requests pass through call() with the owner's token and stores,
// and their effects are checked in the answer, the manager, the audit log and the snapshot files.
// The console starter records what it was asked to run and can be held at a gate, which the race
// test needs. processGone() also counts a zombie as gone: in "12 (bash) Z" the state stands two
// places after the last ')', as the name may hold brackets itself.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = util::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sess-routes-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl itself, so it needs a writable buffer and not a
    // literal.
    dir_ = ::mkdtemp(tmpl.data());
    set("HOME", dir_);
    set("XDG_STATE_HOME", dir_ + "/state");
    set("QUORVEL_BETA_STATE", dir_ + "/sessions");
    set("QUORVEL_BETA_AUDIT", dir_ + "/audit.json");
    set("QUORVEL_BETA_DEVICES", dir_ + "/devices.json");
    set("QUORVEL_BETA_TOKEN", "owner-token");
    set("PS1", "$ ");
    // The stores and the manager are made after the environment is set, and the stores use the
    // same two paths as the variables above.
    stores_ = identity::makeStores(dir_ + "/devices.json", dir_ + "/audit.json");
    m_ = session::NewManager();
    // Stands in for the real console starter: it notes the command and environment asked for, then
    // starts plain bash in their place with the folder, size and environment given.
    m_->startConsole = [this](const std::vector<std::string>& argv, const std::string& dir, int c, int r,
                              const std::vector<std::string>& env) -> util::Result<session::PtyPtr> {
      {
        // The lock is let go before the wait at the gate. The race test reads starts_ while a
        // start is held there, and would block if the lock were kept.
        std::lock_guard lk(mu_);
        starts_.push_back({argv, env});
      }
      if (gate_) gate_->wait();
      return platform::Pty::start({"bash", "--norc", "--noprofile"}, dir, c, r, env);
    };
  }
  void TearDown() override {
    // Consoles end first, then the manager, the stores and the overrides. The folder is removed
    // last, since the state paths all lie in it.
    for (const auto& s : m_->List()) s->Close();
    m_.reset();
    stores_.reset();
    overrides_.clear();
    std::filesystem::remove_all(dir_);
  }
  // The override lasts until TearDown clears the list, not just for this call.
  void set(const std::string& name, std::optional<std::string> v) {
    overrides_.push_back(std::make_unique<env::ScopedOverride>(name, std::move(v)));
  }

  using MgrHandler = void (*)(session::Manager&, net::ResponseWriter&, net::Request&);
  // The handler is called without the table's token guard, so the token and the stores, which a
  // table would attach, are put on here.
  net::ResponseRecorder call(MgrHandler h, std::string method, std::string target, std::string body = "") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(std::move(method), std::move(target), std::move(body));
    r.headers.set("Authorization", "Bearer owner-token");
    identity::attachStores(r, stores_);
    h(*m_, w, r);
    return w;
  }
  // A body that does not decode becomes a null value.
  static json body(const net::ResponseRecorder& w) { return util::jsonDecodeFirst(w.body()).value_or(json()); }

  // An archived session without a console, entered as a restore would.
  session::SessionPtr archived(const std::string& id, std::string ring = "") {
    // Everything is filled in before adopt(), so the manager takes in a finished session, stored
    // output included.
    auto s = std::make_shared<session::Session>(sesstest::archivedStart());
    s->ID = id;
    s->Shell = "cmd";
    s->record().update([&](session::RunInfo& rec) { rec.title = "old"; });
    s->restoreOutput(ring);
    EXPECT_TRUE(m_->adopt(s));
    return s;
  }
  std::string create(const std::string& bodyText = "") {
    auto w = call(handleSessions, "POST", "/api/sessions", bodyText);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns nothing.
    EXPECT_EQ(w.code(), 200) << w.body();
    return body(w).value("id", "");
  }
  // Reads the entries held in memory, so no flush to the file is needed, and gives them in the
  // order the log does.
  std::vector<identity::auditEntry> auditsOf(const std::string& action) {
    std::vector<identity::auditEntry> out;
    for (auto& e : stores_->audit->entries())
      if (e.Action == action) out.push_back(e);
    return out;
  }
  std::string preview(const std::string& id) {
    return body(call(handleSessionPreview, "GET", "/api/sessions/preview?id=" + id)).value("preview", "");
  }

  std::string dir_;
  std::vector<std::unique_ptr<env::ScopedOverride>> overrides_;
  identity::StoresPtr stores_;  // the registry and audit log in dir_
  session::ManagerPtr m_;
  std::mutex mu_;
  struct Start {
    std::vector<std::string> argv, env;
  };
  std::vector<Start> starts_;
  // Null lets consoles start at once. It points at a future owned by the test, which must set it
  // back to null before that future is gone.
  std::shared_future<void>* gate_ = nullptr;
};

TEST_F(SessionRoutesTest, CreateWithEmptyBodyIsListedRecordedAndAudited) {
  std::string id = create();
  // Numbering starts at s1 in a fresh manager, and later checks rely on it.
  ASSERT_EQ(id, "s1");
  auto w = call(handleSessions, "GET", "/api/sessions");
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.headers().has("Cache-Control"));
  json rows = body(w)["sessions"];
  ASSERT_EQ(rows.size(), 1u);
  const json& row = rows[0];
  EXPECT_EQ(row["id"], "s1");
  EXPECT_EQ(row["shell"], "");
  // The request named no folder, so the session gets HOME, which is the test's folder; 120 by 30
  // is the size when none is asked for.
  EXPECT_EQ(row["workspace"], dir_);
  EXPECT_EQ(row["cols"], 120);
  EXPECT_EQ(row["rows"], 30);
  EXPECT_EQ(row["closed"], false);
  EXPECT_EQ(row["archived"], false);
  EXPECT_EQ(row["home"], "terminal");
  EXPECT_TRUE(row.contains("activeAgeMs"));
  // Fields without a value are left out of the row, not sent as null or empty.
  for (const char* absent : {"provider", "savedAt", "exit_reason", "harness_id"})
    EXPECT_FALSE(row.contains(absent)) << absent;

  auto created = auditsOf("session.create");
  ASSERT_EQ(created.size(), 1u);
  // The blank after the id stays although nothing follows it.
  EXPECT_EQ(created[0].Detail, "s1 ");
  // Searched as text, so the order of the keys matters too. A plain session's run takes the
  // session's own id.
  std::string ledger = util::readFile(session::runLedgerPath()).value_or("");
  EXPECT_NE(ledger.find(R"("event":"start","run_id":"s1","session_id":"s1")"), std::string::npos) << ledger;
}

TEST_F(SessionRoutesTest, CreateCutsTheRunAndPassesNoEnvironmentWithoutAHarness) {
  std::string run(600, 'r');
  // Keys are matched whatever their case: "shell" and "Run" are both taken. The variable in Env
  // does not make the request fail; it is just not passed on.
  auto w = call(handleSessions, "POST", "/api/sessions",
                R"({"shell":"wsl","title":"T","cols":90,"rows":20,"Run":")" + run + R"(","Env":{"SECRET_X":"1"}})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(body(w)["run"], std::string(512, 'r'));
  auto s = m_->Get(body(w)["id"]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Shell, "wsl");
  EXPECT_EQ(s->Grid(), std::make_pair(int16_t(90), int16_t(20)));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(starts_.size(), 1u);
    // rfind with position 0 looks at the start alone, so this asks whether the entry begins with
    // the name.
    for (const auto& e : starts_[0].env) EXPECT_NE(e.rfind("SECRET_X=", 0), 0u) << e;
  }
  // The run is cut at a character boundary: a 3-byte character that would
  // straddle byte 512 is left out whole.
  std::string multi = std::string(510, 'a') + "\xE2\x82\xAC" + "tail";
  w = call(handleSessions, "POST", "/api/sessions", R"({"Run":")" + multi + R"("})");
  // Keeping 512 bytes would take two of the character's three, so the cut moves back to 510.
  EXPECT_EQ(body(w)["run"], std::string(510, 'a'));
}

TEST_F(SessionRoutesTest, CreateWithAHarnessGetsItsModelFlagAndCredentialsOnly) {
  // The harness is recognised by its display name here and by claude-code further down. Of the
  // three variables its own key alone may pass: an unrelated name is dropped, and PATH must not
  // replace the one the console starts with.
  auto w = call(handleSessions, "POST", "/api/sessions",
                R"({"Run":"claude","harness_id":"Claude Code","model":"opus",)"
                R"("Env":{"ANTHROPIC_API_KEY":"sk-1","SECRET_X":"1","PATH":"/evil"}})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(body(w)["run"], "claude --model opus");
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(starts_.size(), 1u);
    int keys = 0;
    for (const auto& e : starts_[0].env) {
      // Adds 1 for each exact match, so the check below also catches a key that was passed twice.
      keys += e == "ANTHROPIC_API_KEY=sk-1";
      EXPECT_NE(e.rfind("SECRET_X=", 0), 0u) << e;
      EXPECT_NE(e, "PATH=/evil");
    }
    EXPECT_EQ(keys, 1);
  }
  // A model that fails the check never reaches the command.
  w = call(handleSessions, "POST", "/api/sessions", R"({"Run":"claude","harness_id":"claude-code","model":"x; rm"})");
  // The refused model leaves the command without a model flag; nothing of its text is kept.
  EXPECT_EQ(body(w)["run"], "claude");
}

TEST_F(SessionRoutesTest, MalformedCreateBodiesAreRefusedAndCreateNothing) {
  // Broken JSON, valid JSON that is no object, values of the wrong type, sizes that are fractions
  // or do not fit, and a body that is too long. The huge exponents would overflow if they were
  // converted before their range was checked.
  for (std::string bad :
       {std::string("{"), std::string("[1]"), std::string(R"("text")"), std::string(R"({"Cols":"wide"})"),
        std::string(R"({"Cols":70000})"), std::string(R"({"Rows":1.5})"), std::string(R"({"Cols":1e30})"),
        std::string(R"({"Rows":-1e300})"), std::string(R"({"Env":{"A":1}})"), std::string(R"({"Env":"A=1"})"),
        std::string(R"({"Shell":3})"), R"({"Title":")" + std::string(70000, 'x') + R"("})"}) {
    auto w = call(handleSessions, "POST", "/api/sessions", bad);
    EXPECT_EQ(w.code(), 400) << bad.substr(0, 40);
    EXPECT_EQ(w.body(), "bad request\n");
  }
  // Checked before the plain requests below, which do create sessions.
  EXPECT_TRUE(m_->List().empty());
  // Null and unknown keys are a plain request.
  EXPECT_EQ(call(handleSessions, "POST", "/api/sessions", "null").code(), 200);
  EXPECT_EQ(call(handleSessions, "POST", "/api/sessions", R"({"Unknown":[1,2]})").code(), 200);
  EXPECT_EQ(call(handleSessions, "PUT", "/api/sessions").code(), 405);
  EXPECT_EQ(call(handleSessions, "PUT", "/api/sessions").body(), "method\n");
}

// A folder that is not there is refused with the reason, never swapped for
// another (the agent's own working folder was the one a console got).
TEST_F(SessionRoutesTest, AWorkspaceThatIsNotThereIsRefused) {
  std::ofstream(dir_ + "/a-file") << "x";
  // Each case has its own reason, and the answer repeats the path as it was sent. "build" is
  // refused for being relative, before the question whether it exists.
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/gone", "workspace does not exist: " + dir_ + "/gone\n"},
      {dir_ + "/a-file", "workspace is not a folder: " + dir_ + "/a-file\n"},
      {"build", "workspace must be an absolute path: build\n"},
  };
  for (const auto& [ws, want] : cases) {
    auto w = call(handleSessions, "POST", "/api/sessions", json{{"Cwd", ws}}.dump());
    EXPECT_EQ(w.code(), 400) << ws;
    EXPECT_EQ(w.body(), want);
  }
  EXPECT_TRUE(m_->List().empty());
}

TEST_F(SessionRoutesTest, ADevicesCreateIsCheckedForAnomaliesAndTheOwnersIsNot) {
  // The registry is kept aside because stores_ is replaced below; both share it, so a device
  // registered here is known to the watched stores.
  auto store = stores_->devices;
  std::mutex seenMu;
  std::vector<std::string> notices;
  // Begun an hour ago, so the check is past its grace period. Both kinds of alert go to one list,
  // where the "approval " prefix tells them apart.
  auto check = std::make_shared<AnomalyCheck>(util::now() - std::chrono::hours(1), AnomalySettings::fromEnv(),
                                              AnomalyAlerts{[&](notify::Event e) {
                                                              std::lock_guard lk(seenMu);
                                                              notices.push_back("approval " + e.DeviceID);
                                                            },
                                                            [&](const std::string& type, const std::string&) {
                                                              std::lock_guard lk(seenMu);
                                                              notices.push_back(type);
                                                            }});
  // Replaced before the owner's create, so a check that wrongly looked at the owner would leave a
  // second notice.
  stores_ = watchedByAnomalyCheck(stores_, check);  // for the owner's request too
  auto reg = store->Register("", "Pixel", "");
  ASSERT_TRUE(reg.err);

  create();  // the owner's token
  net::ResponseRecorder w;
  // Built by hand, because call() always sends the owner's token and gives no peer address.
  auto r = net::makeRequest("POST", "/api/sessions", "", "198.51.100.4:5000");
  r.headers.set("Authorization", "Bearer " + reg.token);
  identity::attachStores(r, stores_);
  handleSessions(*m_, w, r);
  ASSERT_EQ(w.code(), 200) << w.body();

  // The check runs on its own thread; its last step is the alert.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(seenMu);
    return !notices.empty();
  }));
  EXPECT_TRUE(store->Get(reg.device.ID)->ExecSeen);
  auto found = auditsOf("anomaly.exec");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].Detail.find("first-exec"), std::string::npos) << found[0].Detail;
  // The audit entry carries the address the device came from.
  EXPECT_EQ(found[0].IP, "198.51.100.4");
  {
    std::lock_guard lk(seenMu);
    // Exactly one notice, the device's: the owner's create before it raised none.
    EXPECT_EQ(notices, std::vector<std::string>{"approval " + reg.device.ID});
  }
}

TEST_F(SessionRoutesTest, FullTableIsRefusedEvenWhenEverySessionIsArchived) {
  for (int i = 1; i <= session::kMaxSessions; ++i) archived("s" + std::to_string(i));
  // The body is broken on purpose: 429 instead of 400 shows that the limit is checked before the
  // body is read.
  auto w = call(handleSessions, "POST", "/api/sessions", "{ not even json");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "session limit reached\n");
  // Removing one archived session frees its place for a new one.
  call(handleSessions, "DELETE", "/api/sessions?id=s5");
  EXPECT_EQ(call(handleSessions, "POST", "/api/sessions").code(), 200);
}

TEST_F(SessionRoutesTest, TheLoserOfARaceForTheLastSlotIsToldTheLimit) {
  // Stops one short of the limit, so a single place is left to race for.
  for (int i = 1; i < session::kMaxSessions; ++i) archived("s" + std::to_string(i));
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  gate_ = &gate;
  // The first request passes the count and holds the last slot while its
  // console starts; the second also passes the count.
  auto first = std::async(std::launch::async, [&] { return call(handleSessions, "POST", "/api/sessions"); });
  // Waits until the first request is inside the console starter. Sending the second any earlier
  // would leave open which of them gets the place.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return starts_.size() == 1;
  }));
  // Must be refused without starting a console: one would wait at the same gate, which opens
  // further down, and the test would hang.
  auto second = call(handleSessions, "POST", "/api/sessions");
  EXPECT_EQ(second.code(), 429);
  EXPECT_EQ(second.body(), "session limit reached\n");
  // Opened after the second answer, so the first request held its place the whole time and then
  // completes normally.
  open.set_value();
  auto w = first.get();
  EXPECT_EQ(w.code(), 200) << w.body();
  // The gate is local to this test, so the fixture must not keep pointing at it.
  gate_ = nullptr;
}

TEST_F(SessionRoutesTest, DeleteEndsTheConsoleAndRemovesTheSessionAndItsFile) {
  std::string id = create();
  auto s = m_->Get(id);
  ASSERT_TRUE(s);
  // Read now, as the session can no longer be looked up once it is deleted.
  const pid_t pid = s->consoleChildPid();
  std::string snap = dir_ + "/sessions/" + id + ".json";
  ASSERT_TRUE(util::ensureDir(dir_ + "/sessions"));
  // The snapshot is written by hand, so that there is surely a file for the delete to remove.
  ASSERT_TRUE(util::writeFileAtomic(snap, "{}"));

  auto w = call(handleSessions, "DELETE", "/api/sessions?id=" + id);
  EXPECT_EQ(w.code(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(m_->Get(id), nullptr);
  // The empty list is sent as [] and not as null.
  EXPECT_TRUE(call(handleSessions, "GET", "/api/sessions").body().find("\"sessions\":[]") != std::string::npos);
  EXPECT_FALSE(util::fileExists(snap));
  // The shell may take a moment to end after the answer, hence the polling.
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  auto deleted = auditsOf("session.delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Detail, id);
}

TEST_F(SessionRoutesTest, DeleteTouchesOnlySnapshotFilesOfSessionIds) {
  std::string sessions = dir_ + "/sessions";
  ASSERT_TRUE(util::ensureDir(sessions));
  // Names close to a snapshot's: another file of the folder, a letter too many, a capital S and no
  // id at all. Just s7.json belongs to a session id.
  for (const char* f : {"prefs.json", "s7x.json", "S7.json", ".json", "s7.json"})
    ASSERT_TRUE(util::writeFileAtomic(sessions + "/" + f, "{}"));
  ASSERT_TRUE(util::writeFileAtomic(dir_ + "/outside.json", "{}"));
  // Joined to the folder without a check, "" would name .json and "../outside" the file one level
  // up. The answer is 204 all the same, even if nothing was removed.
  for (const char* id : {"", "prefs", "s7x", "S7", "../outside", "..", "s7%00"}) {
    auto w = call(handleSessions, "DELETE", std::string("/api/sessions?id=") + id);
    EXPECT_EQ(w.code(), 204) << id;
  }
  for (const char* f : {"prefs.json", "s7x.json", "S7.json", ".json"})
    EXPECT_TRUE(util::fileExists(sessions + "/" + f)) << f;
  EXPECT_TRUE(util::fileExists(dir_ + "/outside.json"));
  EXPECT_EQ(call(handleSessions, "DELETE", "/api/sessions?id=s7").code(), 204);
  EXPECT_FALSE(util::fileExists(sessions + "/s7.json"));
  // Every request is audited, the empty id with an empty detail.
  auto deleted = auditsOf("session.delete");
  // Seven ids from the loop and the s7 after it.
  ASSERT_EQ(deleted.size(), 8u);
  EXPECT_EQ(deleted[0].Detail, "");
}

TEST_F(SessionRoutesTest, SendTypesTheTextAndTheEnterBeforeAnswering) {
  std::string id = create();
  auto w = call(handleSessionSend, "POST", "/api/sessions/send?id=" + id, R"x({"text":"echo hi-$((40+2))"})x");
  ASSERT_EQ(w.code(), 200) << w.body();
  // The text is 17 characters long; the Enter sent after it is not counted.
  EXPECT_EQ(w.body(), "{\"id\":\"" + id + "\",\"sent\":17}\n");
  // The shell echoes the typed line with the sum still in it, so "hi-42" can come from running the
  // command alone.
  EXPECT_TRUE(eventually([&] { return preview(id).find("hi-42") != std::string::npos; })) << preview(id);
  auto sent = auditsOf("session.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Detail, id);

  // Without Enter the text waits on the line; an empty body is a bare Enter.
  w = call(handleSessionSend, "POST", "/api/sessions/send?id=" + id,
           R"x({"Text":"echo later-$((1+1))","Enter":false})x");
  // The 19 characters of the text; key names are taken in either case here too.
  EXPECT_EQ(body(w)["sent"], 19);
  // The shell has echoed the line, and has not run it.
  EXPECT_TRUE(eventually([&] { return preview(id).find("echo later-$((1+1))") != std::string::npos; })) << preview(id);
  // The result is missing while the typed line is already on the screen, so the command still
  // waits for its Enter.
  EXPECT_EQ(preview(id).find("later-2"), std::string::npos);
  w = call(handleSessionSend, "POST", "/api/sessions/send?id=" + id);
  EXPECT_EQ(w.code(), 200);
  // No text was sent, but the Enter was, and it runs the line left waiting above.
  EXPECT_EQ(body(w)["sent"], 0);
  EXPECT_TRUE(eventually([&] { return preview(id).find("later-2") != std::string::npos; })) << preview(id);
}

TEST_F(SessionRoutesTest, SendErrors) {
  archived("s3");
  // The rows fix the order of the checks: method, then session, then body, and last whether the
  // session is live. A broken body for the archived s3 therefore gives 400, not 409.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/sessions/send?id=s3", "", 405, "method\n"},
      {"POST", "/api/sessions/send?id=s9", "{", 404, "no session\n"},  // the id is checked first
      {"POST", "/api/sessions/send", "", 404, "no session\n"},
      {"POST", "/api/sessions/send?id=s3", "{", 400, "bad request\n"},
      {"POST", "/api/sessions/send?id=s3", R"({"Text":1})", 400, "bad request\n"},
      {"POST", "/api/sessions/send?id=s3", R"({"Enter":"yes"})", 400, "bad request\n"},
      {"POST", "/api/sessions/send?id=s3", R"({"Text":")" + std::string(70000, 'x') + "\"}", 400, "bad request\n"},
      {"POST", "/api/sessions/send?id=s3", R"({"Text":"ls"})", 409, "session not live\n"},
  };
  for (const auto& c : cases) {
    auto w = call(handleSessionSend, c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.status) << c.target << " " << c.body.substr(0, 30);
    EXPECT_EQ(w.body(), c.answer) << c.target;
  }
  // The archived session was not revived by a refused send.
  EXPECT_TRUE(m_->Get("s3")->Archived());
  // A send that was refused leaves no audit entry.
  EXPECT_TRUE(auditsOf("session.send").empty());
}

TEST_F(SessionRoutesTest, RenameCleansTheTitleAndWritesAnArchivedSessionsFile) {
  auto s = archived("s4", "screen text");
  // Decoded, the title is " Build", a tab, an escape byte, "[31m box ". The two control characters
  // are dropped and the ends trimmed; "[31m" stays, being plain text without its escape.
  auto w = call(handleSessionRename, "POST", "/api/sessions/rename?id=s4&title=%20Build%09%1B[31m%20box%20");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"id":"s4","title":"Build[31m box"})"
                      "\n");
  EXPECT_EQ(s->record().get().title, "Build[31m box");
  // An archived session has no console output that would lead to a later save, so the rename
  // itself has to write the file.
  auto file = util::readFile(dir_ + "/sessions/s4.json");
  ASSERT_TRUE(file) << "archived session's snapshot not written";
  auto rec = session::decodePersistedSession(*file);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->title, "Build[31m box");
  auto renamed = auditsOf("session.rename");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].Detail, "s4 Build[31m box");

  EXPECT_EQ(call(handleSessionRename, "POST", "/api/sessions/rename?id=s9&title=x").code(), 404);
  EXPECT_EQ(call(handleSessionRename, "POST", "/api/sessions/rename?id=s9&title=x").body(), "no session\n");
  EXPECT_EQ(call(handleSessionRename, "GET", "/api/sessions/rename?id=s4&title=x").code(), 405);
  // Nothing is left after cleaning, so the title falls back to "session" instead of being empty.
  EXPECT_EQ(body(call(handleSessionRename, "POST", "/api/sessions/rename?id=s4&title=%01%02%20%7F"))["title"],
            "session");
}

TEST(SanitizeTitle, Table) {
  // The limit is 80 characters, not bytes: 79 letters and one 3-byte character pass whole, as 82
  // bytes. A byte that is not valid UTF-8 becomes the replacement character. Control characters
  // vanish without leaving a space, while a no-break space inside the title is kept. Some literals
  // are split so that a following letter is not read as part of the hex escape.
  struct {
    std::string in, out;
  } cases[] = {
      {std::string(100, 'a'), std::string(80, 'a')},
      {"\x01\x02 \t\x7f ", "session"},
      {"", "session"},
      {"  caf\xC3\xA9  ", "caf\xC3\xA9"},
      {std::string(79, 'b') + "\xE2\x82\xAC\xE2\x82\xAC", std::string(79, 'b') + "\xE2\x82\xAC"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"line1\nline2", "line1line2"},
      // No-break, ideographic and NEL spaces are white space at the ends too.
      {"\xC2\xA0\xE3\x80\x80", "session"},
      {"\xC2\x85 Build\xC2\xA0"
       "box\xE2\x80\x83",
       "Build\xC2\xA0"
       "box"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTitle(c.in), c.out) << c.in;
}

TEST_F(SessionRoutesTest, PreviewOfARestoredSessionIsTheTextItsStoredScreenShows) {
  // What a restart restores: a repaint snapshot, terminal bytes that reset
  // the screen and wipe the scrollback before they draw it again.
  std::string snap =
      "\x1b[?1049l\x1b[!p\x1b[0m\x1b[2J\x1b[3J\x1b[H\x1b[1mearlier\x1b[0m\r\n$ ls\r\nfile.txt \xFF\r\n"
      "\x1b]0;title\x07$ \x1b[6;1H\x1b[31mlast row\x1b[0m\x1b[1;1H";
  archived("s2", snap);
  auto w = call(handleSessionPreview, "GET", "/api/sessions/preview?id=s2");
  ASSERT_EQ(w.code(), 200);
  std::string text = body(w)["preview"];
  // Rows 1 to 4 come from the lines drawn, without colours or the window title. Row 4 loses the
  // blank after its prompt, row 5 was never written, and the jump to row 6 places "last row"
  // there.
  EXPECT_EQ(text, "earlier\n$ ls\nfile.txt \xEF\xBF\xBD\n$\n\nlast row");
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(preview("s2"), text);  // the second answer comes from the rendered screen kept

  EXPECT_EQ(call(handleSessionPreview, "GET", "/api/sessions/preview?id=s9").code(), 404);
  EXPECT_EQ(call(handleSessionPreview, "POST", "/api/sessions/preview?id=s2").code(), 405);
  archived("s3", "short");
  EXPECT_EQ(preview("s3"), "short");
  // Longer than a row: the stored screen wraps it as the terminal did.
  archived("s4", std::string(130, 'x'));
  // The screen is 120 columns wide, so 130 characters make one full row and one of 10.
  EXPECT_EQ(preview("s4"), std::string(120, 'x') + "\n" + std::string(10, 'x'));
}

// A live session whose screen is blank previews its last output as a
// terminal shows it: a full-screen program drew in the alternate screen and
// left it for a main screen it never wrote to.
TEST_F(SessionRoutesTest, PreviewOfABlankScreenIsTheTextOfTheLastOutput) {
  auto s = sesstest::bareSession(40, 10);
  s->ID = "s5";
  ASSERT_TRUE(m_->adopt(s));
  std::string homes;
  // Each one is 3 bytes and moves the cursor home, so 2100 bytes pass without changing what is
  // drawn.
  for (int i = 0; i < 700; ++i) homes += "\x1b[H";  // pushes the switch to the alternate screen out of the tail
  sesstest::feed(*s, "\x1b[?1049h" + homes + "\x1b[2J\x1b[1;1Hdrawn \xFF\x1b[3;2H\x1b[1mlast\x1b[0m\x1b[?1049l");
  // Makes sure the screen really is blank, as the preview would otherwise not need the last
  // output.
  ASSERT_EQ(s->previewText(24), "");
  // "drawn" stands in row 1, row 2 is empty, and row 3 begins in column 2, hence the leading
  // blank.
  EXPECT_EQ(preview("s5"), "drawn \xEF\xBF\xBD\n\n last");
}

TEST_F(SessionRoutesTest, ActiveSessionIsMarkedAnnouncedAndForgottenWhenDeleted) {
  archived("s1");
  // An empty body is no JSON, while null counts as an object without a sid. A sid of nothing but
  // white space, Unicode spaces included, is missing too. The long one is refused for its size
  // before it is looked up, so it gives 400 and not 404.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {"", 400, "bad request\n"},
      {"null", 400, "missing sid\n"},
      {"[]", 400, "bad request\n"},
      {R"({"sid":5})", 400, "bad request\n"},
      {R"({"sid":"   "})", 400, "missing sid\n"},
      {"{\"sid\":\" \xC2\xA0\xE3\x80\x80\"}", 400, "missing sid\n"},
      {R"({"sid":"s9"})", 404, "unknown session\n"},
      {R"({"sid":")" + std::string(5000, 'x') + "\"}", 400, "bad request\n"},
  };
  for (const auto& c : refusals) {
    auto w = call(handleActive, "POST", "/api/active", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body.substr(0, 30);
    EXPECT_EQ(w.body(), c.answer) << c.body.substr(0, 30);
  }
  // The key is in capitals and the id has a blank before it and a no-break space after it; both
  // are cleaned away. The first change takes the revision from 0 to 1.
  auto w = call(handleActive, "POST", "/api/active", "{\"SID\":\" s1\xC2\xA0\",\"origin\":\"phone\"}");
  EXPECT_EQ(w.body(), R"({"ok":true,"revision":1,"sid":"s1"})"
                      "\n");
  EXPECT_EQ(call(handleActive, "GET", "/api/active").body(), R"({"revision":1,"sid":"s1"})"
                                                             "\n");
  call(handleSessions, "DELETE", "/api/sessions?id=s1");
  // Deleting the active session clears the sid but leaves the revision where it was.
  EXPECT_EQ(call(handleActive, "GET", "/api/active").body(), R"({"revision":1,"sid":""})"
                                                             "\n");
  EXPECT_EQ(call(handleActive, "DELETE", "/api/active").code(), 405);
}

TEST_F(SessionRoutesTest, FlushWritesChangedSessions) {
  std::string id = create();
  call(handleSessionSend, "POST", "/api/sessions/send?id=" + id, R"({"Text":"echo flushed"})");
  ASSERT_TRUE(eventually([&] {
    return preview(id).find("flushed\n") != std::string::npos || preview(id).find("\nflushed") != std::string::npos;
  }));
  auto w = call(handleFlush, "POST", "/api/flush");
  EXPECT_EQ(w.body(), "{\"flushed\":true}\n");
  auto rec = session::decodePersistedSession(util::readFile(dir_ + "/sessions/" + id + ".json").value_or(""));
  ASSERT_TRUE(rec);
  // The console is still running, and the snapshot records that.
  EXPECT_TRUE(rec->live);
  EXPECT_EQ(call(handleFlush, "GET", "/api/flush").code(), 405);
  // A write that fails (the state folder cannot be made: a full disk answers
  // the same way) is a 500 that says so, and is tried again by the next call.
  std::string other = create();
  call(handleSessionSend, "POST", "/api/sessions/send?id=" + other, R"({"Text":"echo again"})");
  // The word must begin a row. In the typed line it follows the prompt and "echo", so this is the
  // command's own output.
  ASSERT_TRUE(eventually([&] { return preview(other).find("\nagain") != std::string::npos; }));
  // A plain file where a folder is needed, so the state folder named below cannot be made.
  ASSERT_TRUE(util::writeFileAtomic(dir_ + "/plainfile", "x"));
  {
    // Holds for this block alone, so the next flush writes to the real folder again.
    env::ScopedOverride blocked("QUORVEL_BETA_STATE", dir_ + "/plainfile/sessions");
    w = call(handleFlush, "POST", "/api/flush");
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body(), "{\"flushed\":false}\n");
  }
  w = call(handleFlush, "POST", "/api/flush");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"flushed\":true}\n");
  // The session still counted as changed after the failed write; had it been marked as saved, this
  // file would be missing.
  EXPECT_TRUE(util::readFile(dir_ + "/sessions/" + other + ".json"));
}

TEST_F(SessionRoutesTest, TableRowsCarryTheirWrappers) {
  // This state is shared by the whole process, so it is cleared here and again at the end: the
  // refusals below must not carry over into other tests.
  identity::resetAuthStateForTest();
  env::ScopedOverride noDelay("QUORVEL_BETA_AUTH_DELAY_MS", "0");
  net::Mux mux = routes(*m_, {.fabric = nullptr, .identity = stores_});
  // The token is optional here, unlike in call(), and the request passes the table's wrappers.
  auto serve = [&](std::string method, std::string target, bool token, bool origin = false) {
    net::ResponseRecorder w;
    auto r = net::makeRequest(std::move(method), std::move(target));
    if (token) r.headers.set("Authorization", "Bearer owner-token");
    if (origin) r.headers.set("Origin", "https://app.example");
    mux.serve(w, r);
    return w;
  };
  // Token rows: every method reaches the handler only with a token.
  for (std::string path :
       {"/api/sessions", "/api/flush", "/api/sessions/rename", "/api/sessions/send", "/api/sessions/preview",
        "/api/upload", "/api/usage/relay", "/api/usage/transfer", "/api/active"}) {
    EXPECT_EQ(serve("PATCH", path, false).code(), 401) << path;
    auto w = serve("PATCH", path, true);
    // PATCH gives 405 where the handler checks the method and 200 where it does not. Either one
    // shows that the request got past the token guard.
    EXPECT_TRUE(w.code() == 405 || w.code() == 200) << path << " " << w.code();
  }
  // A preflight without a token is refused here, as this row has no cross-origin wrapper.
  EXPECT_EQ(serve("OPTIONS", "/api/sessions", false, true).code(), 401);
  // The active session route also answers a cross-origin preflight itself.
  EXPECT_EQ(serve("OPTIONS", "/api/active", false, true).code(), 204);
  EXPECT_EQ(serve("GET", "/api/active", true).body(), R"({"revision":0,"sid":""})"
                                                      "\n");
  identity::resetAuthStateForTest();
}

TEST(UsageRoutes, RelayDaysAndTransferShape) {
  // 1 to 90 days are taken, blanks around the number allowed. Anything else gives the default of
  // 30 and is not moved to the nearest limit: 91 becomes 30, not 90.
  struct {
    std::string q;
    int days;
  } cases[] = {{"", 30},         {"?days=0", 30},      {"?days=91", 30}, {"?days=abc", 30},
               {"?days=90", 90}, {"?days=%207%20", 7}, {"?days=1", 1}};
  for (const auto& c : cases) {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/usage/relay" + c.q);
    handleUsageRelay(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    EXPECT_EQ(util::jsonDecodeFirst(w.body()).value_or(json())["days"], c.days) << c.q;
  }
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/api/usage/transfer");
  handleUsageTransfer(w, r);
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  json v = util::jsonDecodeFirst(w.body()).value_or(json());
  EXPECT_EQ(v["month"].get<std::string>().size(), 7u);
  // An object even when there is no device to list, so a client can go through it without a check.
  EXPECT_TRUE(v["devices"].is_object());
  // The total names its three counts even when they are zero.
  EXPECT_EQ(v["total"], json({{"up", 0}, {"down", 0}, {"bytes", 0}}));
}

}  // namespace
}  // namespace api
