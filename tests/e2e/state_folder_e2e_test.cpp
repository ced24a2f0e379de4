// The durable host and its state folder: a session whose first snapshot
// cannot be written is refused with 507 and leaves nothing behind; at start
// the state folder is made owner-only and the temporaries of interrupted
// writes are swept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/file_probe.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace roles_e2e;

class StateFolderE2E : public FrontEndTest {
 protected:
  std::string state() { return dir_.path() + "/state/tarvik"; }
  std::string out(const std::string& name) { return util::readFile(dir_.path() + "/" + name).value_or(""); }
  std::unique_ptr<Child> startHost(std::vector<std::string> extraEnv = {}) {
    auto c = std::make_unique<Child>(std::vector<std::string>{"sessiond", "--addr", host_}, env(std::move(extraEnv)),
                                     dir_.path() + "/host.out");
    EXPECT_TRUE(waitFor([&] {
      auto r = net::httpGet("http://" + host_ + "/health", std::chrono::seconds(2));
      return r && r->status == 200;
    })) << out("host.out");
    return c;
  }
  util::Result<net::ClientResponse> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    return ownerCall(host_, method, path, body, std::chrono::seconds(20));
  }
  json sessionIds() {
    json ids = json::array();
    auto r = call("GET", "/api/sessions");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET /api/sessions: " << (r ? r->body : r.error());
      return ids;
    }
    json all = json::parse(r->body);
    for (const auto& s : all["sessions"]) ids.push_back(s.value("id", ""));
    return ids;
  }
  // Processes started for session `id` by this test's host.
  std::vector<pid_t> consoleProcesses(const std::string& id) {
    std::vector<pid_t> out;
    std::string mine = "XDG_STATE_HOME=" + dir_.path() + "/state";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto pid = util::parseInt(e.path().filename().string());
      if (!pid) continue;
      auto envText = util::readFile(e.path().string() + "/environ", 1 << 20);
      if (!envText) continue;
      auto vars = util::split(*envText, std::string_view("\0", 1));
      bool ours = std::find(vars.begin(), vars.end(), mine) != vars.end();
      bool session = std::find(vars.begin(), vars.end(), "QZ_SESSION=" + id) != vars.end();
      if (ours && session && pidAlive((pid_t)*pid)) out.push_back((pid_t)*pid);
    }
    return out;
  }
};

TEST_F(StateFolderE2E, ASessionThatCannotBeSavedIsRefusedWith507) {
  // The snapshot's place is taken by a folder: the write fails whoever runs
  // the test (root included), as a full disk would.
  std::string sessions = dir_.path() + "/sessions";
  ASSERT_TRUE(util::ensureDir(sessions + "/s1.json/blocker"));
  auto host = startHost({"QUORVEL_BETA_STATE=" + sessions});

  auto r = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"doomed","Cols":80,"Rows":24})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 507) << r->body;
  EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
  json body = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r->body;
  EXPECT_FALSE(body.value("error", "").empty());
  EXPECT_EQ(r->body.find(dir_.path()), std::string::npos);  // no server path in the answer

  // Nothing half-made: no listed session, no console left running.
  EXPECT_EQ(sessionIds(), json::array());
  EXPECT_TRUE(waitFor([&] { return consoleProcesses("s1").empty(); })) << "console of the refused session still runs";
  EXPECT_NE(out("host.out").find("cannot write the snapshot of s1"), std::string::npos) << out("host.out");

  // Once the disk takes writes again, sessions are made and saved.
  std::filesystem::remove_all(sessions + "/s1.json");
  r = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"fine","Cols":80,"Rows":24})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status, 200) << r->body;
  std::string id = json::parse(r->body).value("id", "");
  EXPECT_TRUE(util::fileExists(sessions + "/" + id + ".json"));
  EXPECT_EQ(sessionIds(), json::array({id}));
  EXPECT_FALSE(consoleProcesses(id).empty());  // the search finds a live console
  host->kill(SIGTERM);
  EXPECT_TRUE(host->wait(std::chrono::seconds(20)));
}

TEST_F(StateFolderE2E, StartMakesTheFolderOwnerOnlyAndSweepsStaleTemporaries) {
  ASSERT_TRUE(util::ensureDir(state()));
  ASSERT_EQ(::chmod(state().c_str(), 0755), 0);
  auto put = [&](const std::string& name, int ageSeconds, mode_t mode) {
    std::string p = state() + "/" + name;
    ASSERT_TRUE(util::writeFileAtomic(p, "x", mode));
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= ageSeconds;
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  };
  put("devices.json-Xy12Ab.tmp", 3600, 0600);  // a write killed an hour ago
  put("audit.json-Qq99Zz.tmp", 3600, 0600);
  put("harnesses.json-Ab12Cd.tmp", 0, 0600);  // may be a write in progress
  put("lan_cert.pem", 3600, 0644);            // left readable by an older build
  put("pricing.json", 3600, 0644);
  put("notes-2024.tmp", 3600, 0600);  // not our temporary

  auto host = startHost();
  EXPECT_EQ(modeOf(state()), 0700u);
  EXPECT_FALSE(util::fileExists(state() + "/devices.json-Xy12Ab.tmp"));
  EXPECT_FALSE(util::fileExists(state() + "/audit.json-Qq99Zz.tmp"));
  EXPECT_TRUE(util::fileExists(state() + "/harnesses.json-Ab12Cd.tmp"));
  EXPECT_TRUE(util::fileExists(state() + "/notes-2024.tmp"));
  EXPECT_EQ(modeOf(state() + "/lan_cert.pem"), 0600u);
  EXPECT_EQ(modeOf(state() + "/pricing.json"), 0600u);
  EXPECT_NE(out("host.out").find("removed 2 temporary file(s)"), std::string::npos) << out("host.out");
  host->kill(SIGTERM);
  EXPECT_TRUE(host->wait(std::chrono::seconds(20)));
}

}  // namespace
