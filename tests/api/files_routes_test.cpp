// The file routes in the route table: the download checks tokens itself
// exactly as the wrapper does, takes grants without a token, and counts the
// device behind a token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  auto g = serve(req("POST", "/api/files/grant", kOwner, "203.0.113.7:4000",
                     util::jsonEncode(json{{"path", root + "/a.txt"}})));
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

}  // namespace
