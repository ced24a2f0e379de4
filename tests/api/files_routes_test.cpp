// The file routes in the route table: the download checks tokens itself
// exactly as the wrapper does, takes grants without a token, and counts the
// device behind a token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/fabric/fabric_launch.hpp"
#include "api/routes.hpp"
#include "identity_fixture.hpp"
#include "net/recorder.hpp"
#include "session/manager.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using identity_test::kOwner;

namespace {

class FileRoutes : public identity_test::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    root = dir.file("root");
    std::filesystem::create_directories(root);
    std::ofstream(root + "/a.txt") << "hello";
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_WEBROOT", dir.file("webroot"));
    setEnv("QUORVEL_BETA_FILES_ROOTS", root);
    setEnv("QUORVEL_BETA_FILES_WRITE_ROOTS", root);
    setEnv("QUORVEL_BETA_UPLOADS", root + "/uploads");
    m = session::NewManager();
    mux.emplace(api::routes(*m));
  }
  void TearDown() override {
    mux.reset();
    m.reset();
    AccessFixture::TearDown();
  }
  net::ResponseRecorder serve(net::Request r) {
    net::ResponseRecorder w;
    mux->serve(w, r);
    return w;
  }
  std::string root;
  session::ManagerPtr m;
  std::optional<net::Mux> mux;
};

TEST_F(FileRoutes, DownloadTokenFailuresDelayThenLockOut) {
  setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "200");
  const std::string addr = "198.51.100.30:1";
  std::string target = "/api/files/get?path=" + root + "/a.txt";
  auto t0 = std::chrono::steady_clock::now();
  auto w = serve(req("GET", target, "wrong", addr));
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body(), "unauthorized\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  setEnv("QUORVEL_BETA_AUTH_DELAY_MS", "0");  // (also forgets the failure above)
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(serve(req("GET", target, "wrong", addr)).code(), 401) << i;
  w = serve(req("GET", target, kOwner, addr));
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "too many attempts\n");
  // Another address with the owner token, and a device token, are served.
  EXPECT_EQ(serve(req("GET", target, kOwner, "198.51.100.31:1")).body(), "hello");
  auto [id, token] = addDevice();
  EXPECT_EQ(serve(req("GET", target, token, "198.51.100.32:1")).body(), "hello");
}

TEST_F(FileRoutes, GrantThenDownloadWithoutAToken) {
  auto g = serve(
      req("POST", "/api/files/grant", kOwner, "203.0.113.7:4000", util::jsonEncode(json{{"path", root + "/a.txt"}})));
  ASSERT_EQ(g.code(), 200) << g.body();
  std::string grant = json::parse(g.body())["grant"];
  auto w = serve(req("GET", "/api/files/get?path=" + root + "/a.txt&grant=" + grant, ""));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "hello");
  // The other file routes need a token.
  EXPECT_EQ(serve(req("GET", "/api/files/list", "")).code(), 401);
  EXPECT_EQ(serve(req("POST", "/api/files/put?path=" + root + "/b.txt", "", "203.0.113.7:4000", "x")).code(), 401);
  EXPECT_EQ(serve(req("POST", "/api/files/put?path=" + root + "/b.txt", kOwner, "203.0.113.7:4000", "x")).code(), 200);
  EXPECT_EQ(mux->match("/api/files/pull/status"), "/api/files/pull/status");
  EXPECT_EQ(mux->match("/api/v1/git/actions/ga_x/execute"), "/api/v1/git/actions/{id}/execute");
  // The diff route has no cross-origin wrapper: a preflight meets the token check.
  auto pre = req("OPTIONS", "/api/diff", "");
  pre.headers.set("Origin", "https://phone.example");
  EXPECT_EQ(serve(pre).code(), 401);
  pre = req("OPTIONS", "/api/git/status", "");
  pre.headers.set("Origin", "https://phone.example");
  EXPECT_EQ(serve(pre).code(), 204);
}

// A paired device with every folder of the machine as a root still reaches
// none of the agent's secrets: not its state folder, not the owner token,
// not the device registry kept elsewhere by its setting.
TEST_F(FileRoutes, ADeviceNeverReachesTheAgentsSecrets) {
  const std::string all = dir.path();
  setEnv("QUORVEL_BETA_FILES_ROOTS", all);
  setEnv("QUORVEL_BETA_FILES_WRITE_ROOTS", all);
  setEnv("QUORVEL_BETA_DIFF_ROOTS", all);
  const std::string state = dir.file("xdg/tarvik");
  std::filesystem::create_directories(state);
  std::ofstream(state + "/owner_token") << "owner-secret";
  auto [id, device] = addDevice();
  ASSERT_TRUE(std::filesystem::exists(devicesPath));  // outside the state folder, by its setting
  const std::string token = state + "/owner_token";
  auto get = [&](const std::string& target) { return serve(req("GET", target, device)); };
  auto post = [&](const std::string& target, const json& body) {
    return serve(req("POST", target, device, "203.0.113.7:4000", util::jsonEncode(body)));
  };
  struct Case {
    std::string what;
    net::ResponseRecorder w;
  } cases[] = {
      {"get token", get("/api/files/get?path=" + token)},
      {"get registry", get("/api/files/get?path=" + devicesPath)},
      {"stat", get("/api/files/stat?path=" + token)},
      {"list", get("/api/files/list?path=" + state)},
      {"manifest", get("/api/files/manifest?path=" + state)},
      {"grant", post("/api/files/grant", json{{"path", token}})},
      {"grants", post("/api/files/grants", json{{"paths", {devicesPath}}})},
      {"replace", serve(req("POST", "/api/files/put?mode=replace&path=" + token, device, "203.0.113.7:4000", "x"))},
      {"pull", post("/api/files/pull", json{{"url", "http://127.0.0.1:1"},
                                            {"grant", "fg_x"},
                                            {"src", "/x"},
                                            {"dst", state + "/pulled"},
                                            {"name", ""}})},
      {"git status", get("/api/git/status?dir=" + state)},
      {"git log", get("/api/git/log?dir=" + state)},
      {"diff", get("/api/diff?dir=" + state)},
      {"git action", post("/api/v1/git/actions/preview",
                          json{{"dir", state}, {"kind", "fetch"}, {"message", ""}, {"remote", ""}, {"branch", ""}})},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.w.code(), 403) << c.what << ": " << c.w.body();
    EXPECT_EQ(c.w.body().find("owner-secret"), std::string::npos) << c.what;
  }
  std::ifstream in(token);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "owner-secret");
  EXPECT_FALSE(std::filesystem::exists(state + "/pulled"));
  // The fabric's launches vet their workspace the same way.
  fabric::fabricTask task;
  task.ID = "task_1";
  task.AppID = "app";
  task.Type = "harness.run";
  auto run =
      api::launchFabricHarnessPayload(*m, task, fabric::fabricHarnessPayload{"claude-code", "", "hi", state, ""});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "workspace outside allowed roots");
  // The rest of the machine is served as before.
  EXPECT_EQ(get("/api/files/get?path=" + root + "/a.txt").body(), "hello");
}

}  // namespace
