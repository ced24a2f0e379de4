// The front end and the durable session host as a user runs them: sessions
// survive a killed front end, the host flushes on SIGTERM and exits 0, a new
// host restores the sessions archived with their old screens and revives
// the live ones.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process_run.hpp"

namespace {

using namespace roles_e2e;

class DurableE2E : public FrontEndTest {
 protected:
  std::string out(const std::string& name) { return util::readFile(dir_.path() + "/" + name).value_or(""); }
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& outName,
                               std::vector<std::string> extraEnv = {}) {
    return std::make_unique<Child>(args, env(extraEnv), dir_.path() + "/" + outName);
  }
  util::Result<net::ClientResponse> call(const std::string& addr, const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    return ownerCall(addr, method, path, body);
  }
  bool healthy(const std::string& addr) {
    auto r = net::httpGet("http://" + addr + "/health", std::chrono::seconds(2));
    return r && r->status == 200;
  }
  std::string createShell(const std::string& addr) {
    auto r = call(addr, "POST", "/api/sessions", R"({"Shell":"bash","Title":"durable","Cols":100,"Rows":30})");
    if (!r || r->status != 200) return "";
    return json::parse(r->body).value("id", "");
  }
  std::string preview(const std::string& addr, const std::string& id) {
    auto r = call(addr, "GET", "/api/sessions/preview?id=" + id);
    if (!r || r->status != 200) return "";
    return json::parse(r->body).value("preview", "");
  }
  json row(const std::string& addr, const std::string& id) {
    auto r = call(addr, "GET", "/api/sessions");
    if (!r || r->status != 200) return json::object();
    json all = json::parse(r->body);
    for (const auto& s : all["sessions"])
      if (s.value("id", "") == id) return s;
    return json::object();
  }
  void typeMarker(const std::string& addr, const std::string& id) {
    auto r = call(addr, "POST", "/api/sessions/send?id=" + id, R"j({"Text":"echo durable-$((6*7))","Enter":true})j");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(waitFor([&] { return preview(addr, id).find("durable-42") != std::string::npos; }))
        << preview(addr, id);
  }
  pid_t hostPid() {
    auto pids = findProcesses({"sessiond", "--addr", host_});
    return pids.size() == 1 ? pids[0] : -1;
  }
};

// The README's command to stop the durable host, run from a clone, stops
// that clone's host and nothing else: another install's process whose
// command line says "agent sessiond --addr" with the same address lives on.
TEST_F(DurableE2E, TheReadmesStopCommandStopsOnlyThisInstallsHost) {
  std::string readme = util::readFile(std::string(AGENT_SOURCE_DIR) + "/README.md").value_or("");
  std::string stop;
  for (auto& line : util::split(readme, "\n"))
    if (line.find("kill -TERM") != std::string::npos && line.find("sessiond") != std::string::npos)
      stop = std::string(util::trimSpace(line));
  ASSERT_FALSE(stop.empty()) << "no stop command in the README";
  const std::string docAddr = "127.0.0.1:8099";
  ASSERT_NE(stop.find(docAddr), std::string::npos) << stop;
  stop.replace(stop.find(docAddr), docAddr.size(), host_);

  // This clone: its build/agent is the binary the front end runs.
  std::string clone = dir_.path() + "/clone";
  std::filesystem::create_directories(clone);
  std::filesystem::create_directory_symlink(dir_.path() + "/bin", clone + "/build");
  auto fe = start({"serve", "--addr", front_}, "fe.out");
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] { return healthy(front_) && hostPid() > 0; })) << out("fe.out");
  pid_t host = hostPid();
  // Another install's program with the same words on its command line.
  std::string other = dir_.path() + "/other/build";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(util::writeFileAtomic(other + "/agent", "#!/bin/sh\nexec sleep 600\n", 0755));
  pid_t decoy = -1;
  {
    std::vector<std::string> argv = {"/bin/sh", other + "/agent", "sessiond", "--addr", host_};
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&decoy, "/bin/sh", nullptr, nullptr, a.data(), environ), 0);
  }

  util::ProcessOptions o;
  o.argv = {"bash", "-c", stop};
  o.dir = clone;
  o.timeout = std::chrono::seconds(30);
  auto res = util::runProcess(o);
  EXPECT_TRUE(res.ok()) << stop << ": " << res.err;
  EXPECT_TRUE(waitFor([&] { return !pidAlive(host); })) << stop;
  EXPECT_TRUE(pidAlive(decoy)) << stop;
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);
}

TEST_F(DurableE2E, HostFlushesOnTerminateAndExitsZero) {
  auto host = start({"sessiond", "--addr", host_}, "host.out");
  ASSERT_TRUE(waitFor([&] { return healthy(host_); })) << out("host.out");
  EXPECT_EQ(out("host.out"), "QUORVEL Beta sessiond (durable session host) on " + host_ + "\n");
  std::string id = createShell(host_);
  ASSERT_FALSE(id.empty());
  typeMarker(host_, id);
  host->kill(SIGTERM);
  auto status = host->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "exits within the flush limit";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(out("host.out")
                .find("sessiond: shutdown signal received, flushing live sessions to disk...\n"
                      "sessiond: flush complete, exiting\n"),
            std::string::npos)
      << out("host.out");
  std::string file = dir_.path() + "/state/tarvik/sessions/" + id + ".json";
  auto data = util::readFile(file);
  ASSERT_TRUE(data) << file;
  auto rec = json::parse(*data);
  EXPECT_EQ(rec["live"], true);
  EXPECT_EQ(rec["cols"], 100);
}

TEST_F(DurableE2E, SessionsOutliveTheFrontEndAndTheHost) {
  // First front end: starts the durable host itself.
  auto fe = start({"serve", "--addr", front_}, "fe1.out");
  front_ = bannerAddr(dir_.path() + "/fe1.out");
  ASSERT_TRUE(waitFor([&] { return healthy(front_); })) << out("fe1.out");
  EXPECT_NE(out("fe1.out").find("sessiond auto-started (durable, detached): "), std::string::npos) << out("fe1.out");
  EXPECT_NE(out("fe1.out").find("sessiond is up at " + host_ +
                                " (durable; survives frontend restarts)\n"
                                "QUORVEL Beta proxy serving on " +
                                front_ + " -> sessiond " + host_ + "\n"),
            std::string::npos)
      << out("fe1.out");
  pid_t host = hostPid();
  ASSERT_GT(host, 0);
  struct stat st;
  // Beside the executable the front end ran from: the test's own copy.
  std::string log = dir_.path() + "/bin/sessiond.log";
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string id = createShell(front_);
  ASSERT_FALSE(id.empty());
  typeMarker(front_, id);

  // Kill the front end and start another: the session and its screen are there.
  fe->kill(SIGKILL);
  fe = start({"serve", "--addr", loopback(0)}, "fe2.out");
  front_ = bannerAddr(dir_.path() + "/fe2.out");
  ASSERT_TRUE(waitFor([&] { return healthy(front_); })) << out("fe2.out");
  EXPECT_EQ(out("fe2.out"), "QUORVEL Beta proxy serving on " + front_ + " -> sessiond " + host_ + "\n")
      << "a running host is found without a message";
  EXPECT_EQ(hostPid(), host);
  EXPECT_NE(preview(front_, id).find("durable-42"), std::string::npos);
  EXPECT_EQ(row(front_, id).value("archived", true), false);

  // The host goes down: the proxy answers 502 until it is back.
  ASSERT_TRUE(stopProcess(host, SIGTERM));
  auto r = call(front_, "GET", "/api/sessions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("the session host (agent sessiond) is not answering at " + host_), std::string::npos)
      << r->body;
  fe->kill(SIGKILL);

  // A new front end starts a new host, which restores the session archived
  // with its old output (no automatic revival here).
  fe = start({"serve", "--addr", loopback(0)}, "fe3.out", {"QZ_AUTO_REVIVE=0"});
  front_ = bannerAddr(dir_.path() + "/fe3.out");
  ASSERT_TRUE(waitFor([&] { return healthy(front_); })) << out("fe3.out");
  json s = row(front_, id);
  ASSERT_FALSE(s.empty()) << out("fe3.out");
  EXPECT_EQ(s.value("archived", false), true);
  EXPECT_GT(s.value("savedAt", 0), 0);
  EXPECT_NE(preview(front_, id).find("durable-42"), std::string::npos);
  std::string next = createShell(front_);
  EXPECT_GT(util::parseInt(next.substr(1)).value_or(0), util::parseInt(id.substr(1)).value_or(0));
  // The next input, typed over the terminal attach through the proxy,
  // revives it.
  {
    net::WsDialOptions o;
    o.subprotocols = {"quorvel-token.owner-secret"};
    auto ws = net::wsDial("ws://" + front_ + "/api/attach?id=" + id, o);
    ASSERT_TRUE(ws) << ws.error();
    ASSERT_TRUE((*ws)->sendText(R"j({"type":"input","data":"echo revived-$((2*21))\r"})j"));
    ASSERT_TRUE(waitFor([&] { return preview(front_, id).find("revived-42") != std::string::npos; }))
        << preview(front_, id);
    EXPECT_EQ(row(front_, id).value("archived", true), false);
    (*ws)->close();
  }
  ASSERT_TRUE(stopProcess(hostPid(), SIGTERM));
  fe->kill(SIGKILL);

  // With revival on, the live session comes back by itself.
  fe = start({"serve", "--addr", loopback(0)}, "fe4.out");
  front_ = bannerAddr(dir_.path() + "/fe4.out");
  ASSERT_TRUE(waitFor([&] { return healthy(front_); })) << out("fe4.out");
  ASSERT_TRUE(waitFor([&] { return row(front_, id).value("archived", true) == false; }, std::chrono::seconds(30)));
  typeMarker(front_, id);
}

TEST_F(DurableE2E, InProcessWhenTheHostIsSwitchedOff) {
  auto fe = start({"serve", "--addr", front_}, "fe.out", {"QUORVEL_BETA_SESSIOND= OFF "});
  front_ = bannerAddr(dir_.path() + "/fe.out");
  ASSERT_TRUE(waitFor([&] { return healthy(front_); })) << out("fe.out");
  EXPECT_EQ(out("fe.out"), "QUORVEL Beta ptyd serving on " + front_ + "\n");
  EXPECT_EQ(hostPid(), -1);
}

// The host reads its fabric store as it starts, so no request (one without
// credentials neither) is ever what starts that read: a damaged store is
// found and moved aside with no request made at all.
TEST_F(DurableE2E, TheHostReadsItsFabricStoreAsItStarts) {
  std::string store = dir_.path() + "/fabric_v1.json";
  ASSERT_TRUE(util::writeFileAtomic(store, "{\"apps\": [not json", 0600));
  auto host = start({"sessiond", "--addr", host_}, "host.out", {"TARVIK_FABRIC_STATE=" + store});
  auto movedAside = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("fabric_v1.json.corrupt-")) return true;
    return false;
  };
  EXPECT_TRUE(waitFor(movedAside)) << out("host.out");
  EXPECT_FALSE(util::fileExists(store));
}

TEST_F(DurableE2E, ListenFailuresExitOne) {
  auto first = start({"sessiond", "--addr", host_}, "a.out");
  ASSERT_TRUE(waitFor([&] { return healthy(host_); }));
  auto second = start({"sessiond", "--addr", host_}, "b.out");
  auto st = second->wait(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // The banner comes only after a successful bind.
  EXPECT_EQ(out("b.out").find("QUORVEL Beta sessiond"), std::string::npos) << out("b.out");
  EXPECT_NE(out("b.out").find("sessiond: listen tcp " + host_ + ": Address already in use"), std::string::npos)
      << out("b.out");
  auto proxy = start({"proxy", "--addr", host_}, "c.out");
  st = proxy->wait(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(out("c.out").find("QUORVEL Beta proxy"), std::string::npos) << out("c.out");
  EXPECT_NE(out("c.out").find("proxy: listen tcp " + host_ + ": Address already in use"), std::string::npos)
      << out("c.out");
}

}  // namespace
