// The file routes in the route table: the download checks tokens itself
// exactly as the wrapper does, takes grants without a token, and counts the
// device behind a token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../identity/access_fixture.hpp"
#include "api/fabric/fabric_launch.hpp"
#include "api/routes.hpp"
#include "net/net_test_util.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "session/manager.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lan_netns.hpp"
#include "util/statepaths.hpp"
#include "util/tcp_dial.hpp"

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
    mux.emplace(api::routes(*m, {.fabric = nullptr, .identity = stores}));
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
  auto run = api::launchFabricHarnessPayload(*m, *fabric::loadFabricStore(dir.file("fabric_v1.json")), *auditLog, task,
                                             fabric::fabricHarnessPayload{"claude-code", "", "hi", state, ""});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "workspace outside allowed roots");
  // The rest of the machine is served as before.
  EXPECT_EQ(get("/api/files/get?path=" + root + "/a.txt").body(), "hello");
}

// A paired device reads none of the user's credentials through any route
// (the LAN and overlay listeners serve this same table), and a grant it
// asks for is refused; the owner keeps its home.
TEST_F(FileRoutes, CredentialsAreKeptFromDevicesNotFromTheOwner) {
  const std::string home = dir.file("home");
  setEnv("HOME", home);
  setEnv("QUORVEL_BETA_FILES_ROOTS", home);
  setEnv("QUORVEL_BETA_FILES_WRITE_ROOTS", home);
  setEnv("QUORVEL_BETA_DIFF_ROOTS", home);
  setEnv("CODEX_HOME", home + "/work/codex");
  const std::vector<std::string> creds = {".ssh/id_ed25519",
                                          ".claude/.credentials.json",
                                          ".claude/backups/.claude.json.backup.1797590873619",
                                          ".codex/auth.json",
                                          ".codex/.credentials.json",
                                          ".gemini/oauth_creds.json",
                                          ".gemini/gemini-credentials.json",
                                          ".gemini/a2a-oauth-tokens.json",
                                          ".grok/auth.json",
                                          ".aws/credentials",
                                          ".config/gcloud/application_default_credentials.json",
                                          ".npmrc",
                                          ".cargo/credentials.toml",
                                          ".gnupg/private-keys-v1.d/k.key",
                                          ".netrc",
                                          ".local/share/keyrings/login.keyring",
                                          "work/codex/auth.json"};
  for (size_t i = 0; i < creds.size(); ++i) {
    std::filesystem::create_directories(std::filesystem::path(home + "/" + creds[i]).parent_path());
    std::ofstream(home + "/" + creds[i]) << "secret-" << i;
  }
  std::ofstream(home + "/notes.txt") << "notes";
  auto [id, device] = addDevice();
  auto get = [&](const std::string& target, const std::string& token) { return serve(req("GET", target, token)); };
  auto post = [&](const std::string& target, const json& body, const std::string& token) {
    return serve(req("POST", target, token, "203.0.113.7:4000", util::jsonEncode(body)));
  };
  for (size_t i = 0; i < creds.size(); ++i) {
    const std::string path = home + "/" + creds[i];
    auto w = get("/api/files/get?path=" + path, device);
    EXPECT_EQ(w.code(), 403) << creds[i] << ": " << w.body();
    EXPECT_EQ(get("/api/files/stat?path=" + path, device).code(), 403) << creds[i];
    EXPECT_EQ(post("/api/files/grant", json{{"path", path}}, device).code(), 403) << creds[i];
    EXPECT_EQ(post("/api/files/grants", json{{"paths", {home + "/notes.txt", path}}}, device).code(), 403) << creds[i];
    EXPECT_EQ(get("/api/files/get?path=" + path, kOwner).body(), "secret-" + std::to_string(i)) << creds[i];
  }
  struct Case {
    std::string what;
    net::ResponseRecorder w;
  } refused[] = {
      {"list", get("/api/files/list?path=" + home + "/.ssh", device)},
      {"put", serve(req("POST", "/api/files/put?path=" + home + "/.ssh/authorized_keys", device, "203.0.113.7:4000",
                        "ssh-ed25519 AAAA"))},
      {"pull", post("/api/files/pull",
                    json{{"url", "http://127.0.0.1:1"},
                         {"grant", "fg_x"},
                         {"src", "/x"},
                         {"dst", home + "/.aws/pulled"},
                         {"name", ""}},
                    device)},
      {"git status", get("/api/git/status?dir=" + home + "/.gnupg", device)},
      {"diff", get("/api/diff?dir=" + home + "/.ssh", device)},
      {"git action",
       post("/api/v1/git/actions/preview",
            json{{"dir", home + "/.aws"}, {"kind", "fetch"}, {"message", ""}, {"remote", ""}, {"branch", ""}}, device)},
  };
  for (auto& c : refused) EXPECT_EQ(c.w.code(), 403) << c.what << ": " << c.w.body();
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh/authorized_keys"));
  // A manifest of the home folder lists the rest for a device, all for the owner.
  auto man = get("/api/files/manifest?path=" + home, device);
  ASSERT_EQ(man.code(), 200) << man.body();
  EXPECT_EQ(json::parse(man.body())["count"], 1) << man.body();
  man = get("/api/files/manifest?path=" + home, kOwner);
  EXPECT_EQ(json::parse(man.body())["count"], creds.size() + 1) << man.body();
  EXPECT_EQ(get("/api/files/list?path=" + home + "/.ssh", kOwner).code(), 200);
  // The owner's grant is the owner's choice: its holder is served.
  auto g = post("/api/files/grant", json{{"path", home + "/.ssh/id_ed25519"}}, kOwner);
  ASSERT_EQ(g.code(), 200) << g.body();
  EXPECT_EQ(
      get("/api/files/get?path=" + home + "/.ssh/id_ed25519&grant=" + std::string(json::parse(g.body())["grant"]), "")
          .body(),
      "secret-0");
  // A fabric app's workspace is never a credentials folder.
  fabric::fabricTask task;
  task.ID = "task_1";
  task.AppID = "app";
  task.Type = "harness.run";
  auto run = api::launchFabricHarnessPayload(*m, *fabric::loadFabricStore(dir.file("fabric_v1.json")), *auditLog, task,
                                             fabric::fabricHarnessPayload{"claude-code", "", "hi", home + "/.ssh", ""});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "workspace outside allowed roots");
}

// The deny list's paths are kept between requests; a credential linked in
// after that is refused from the next request on, at the top of the home
// folder and below a folder of it alike (the folder it lies in changed),
// without waiting for the kept paths to age.
TEST_F(FileRoutes, ACredentialLinkedInLaterIsRefused) {
  const std::string all = dir.file("all"), home = all + "/home";
  std::filesystem::create_directories(home + "/.config/gh");
  for (const char* d : {"/keys", "/hosts", "/notes/stash"}) std::filesystem::create_directories(all + d);
  std::ofstream(all + "/keys/id") << "key";
  std::ofstream(all + "/hosts/hosts.yml") << "hosts";
  std::ofstream(all + "/notes/stash/config.yml") << "token";
  setEnv("HOME", home);
  setEnv("QUORVEL_BETA_FILES_ROOTS", all);
  auto [id, device] = addDevice();
  // The folders last changed long ago, as they mostly have.
  auto settle = [&] {
    timespec past[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    for (auto d : {home, home + "/.config", home + "/.config/gh"})
      ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), past, 0), 0) << d;
  };
  auto get = [&](const std::string& path) { return serve(req("GET", "/api/files/get?path=" + all + path, device)); };
  struct Case {
    std::string served, link, target;
  } cases[] = {
      {"/keys/id", home + "/.ssh", all + "/keys"},
      {"/notes/stash/config.yml", home + "/.config/glab-cli", all + "/notes/stash"},
      {"/hosts/hosts.yml", home + "/.config/gh/hosts.yml", all + "/hosts/hosts.yml"},
  };
  for (const auto& c : cases) {
    settle();
    EXPECT_EQ(get(c.served).code(), 200) << c.link;
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    EXPECT_EQ(get(c.served).code(), 403) << c.link;
  }
}

// A hard link is the same file under another name: one to the owner token
// is refused to everyone, one to a credential to devices, wherever it is
// and whatever it is called.
TEST_F(FileRoutes, AHardLinkCarriesNoSecretOut) {
  const std::string home = dir.file("home");
  setEnv("HOME", home);
  setEnv("QUORVEL_BETA_FILES_ROOTS", home);
  setEnv("QUORVEL_BETA_FILES_WRITE_ROOTS", home);
  const std::string state = dir.file("xdg/tarvik");
  std::filesystem::create_directories(state + "/sessions");
  std::filesystem::create_directories(home + "/.ssh");
  std::ofstream(state + "/sessions/owner_token") << "owner-secret";
  std::ofstream(home + "/.ssh/id_ed25519") << "ssh-secret";
  ASSERT_EQ(::link((state + "/sessions/owner_token").c_str(), (home + "/innocent.txt").c_str()), 0);
  ASSERT_EQ(::link((home + "/.ssh/id_ed25519").c_str(), (home + "/photo.jpg").c_str()), 0);
  std::ofstream(home + "/plain.txt") << "plain";
  ASSERT_EQ(::link((home + "/plain.txt").c_str(), (home + "/plain-too.txt").c_str()), 0);
  auto [id, device] = addDevice();
  auto get = [&](const std::string& target, const std::string& token) { return serve(req("GET", target, token)); };
  for (const std::string& token : {std::string(kOwner), device}) {
    auto w = get("/api/files/get?path=" + home + "/innocent.txt", token);
    EXPECT_EQ(w.code(), 403) << w.body();
    auto g = serve(req("POST", "/api/files/grant", token, "203.0.113.7:4000",
                       util::jsonEncode(json{{"path", home + "/innocent.txt"}})));
    EXPECT_EQ(g.code(), 403) << g.body();
    // Appending to it through a resumed upload is refused as well.
    auto put =
        serve(req("POST", "/api/files/put?off=12&path=" + home + "/innocent.txt", token, "203.0.113.7:4000", "x"));
    EXPECT_EQ(put.code(), 403) << put.body();
    EXPECT_EQ(get("/api/files/get?path=" + home + "/plain-too.txt", token).body(), "plain");
  }
  EXPECT_EQ(get("/api/files/get?path=" + home + "/photo.jpg", device).code(), 403);
  EXPECT_EQ(get("/api/files/get?path=" + home + "/photo.jpg", kOwner).body(), "ssh-secret");
  std::ifstream in(state + "/sessions/owner_token");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "owner-secret");
  // A manifest leaves them out instead of failing the whole folder.
  auto man = get("/api/files/manifest?path=" + home, device);
  ASSERT_EQ(man.code(), 200) << man.body();
  const json doc = json::parse(man.body());
  std::set<std::string> names;
  for (auto& f : doc["files"]) names.insert(f["rel"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"plain.txt", "plain-too.txt"}));
}

// A backup tool's hard link to a state file outlives the agent's next
// write of it (a rename): it is then a file of one name with the old
// contents, and is still refused to everyone by the mark it carries.
TEST_F(FileRoutes, AHardLinkToAReplacedStateFileStaysRefused) {
  const std::string home = dir.file("home");
  setEnv("HOME", home);
  setEnv("QUORVEL_BETA_FILES_ROOTS", home);
  std::filesystem::create_directories(home);
  const std::string state = util::baseStateDir() + "/pairing.json";
  ASSERT_TRUE(util::writeFileAtomic(state, "{\"code\":\"old\"}"));
  ASSERT_EQ(::link(state.c_str(), (home + "/backup.json").c_str()), 0);
  ASSERT_TRUE(util::writeFileAtomic(state, "{\"code\":\"new\"}"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/backup.json").c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 1u);  // no longer shares the state file's identity
  std::ofstream(home + "/notes.txt") << "notes";
  auto [id, device] = addDevice();
  for (const std::string& token : {std::string(kOwner), device}) {
    auto get = [&](const std::string& name) {
      return serve(req("GET", "/api/files/get?path=" + home + "/" + name, token));
    };
    auto w = get("backup.json");
    EXPECT_EQ(w.code(), 403) << w.body();
    EXPECT_EQ(get("notes.txt").body(), "notes");
    auto man = serve(req("GET", "/api/files/manifest?path=" + home, token));
    EXPECT_EQ(json::parse(man.body())["count"], 1) << man.body();
  }
}

// A body with a byte pattern, so a lost or reordered piece shows.
std::string patterned(size_t n, int salt) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; i += 5) s[i] = char('a' + (i / 5 + salt) % 26);
  return s;
}

// Reads one response with a Content-Length: its status code and body.
std::pair<int, std::string> readReply(int fd) {
  std::string got = nettest::readUntil(
      fd,
      [](const std::string& s) {
        auto end = s.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        auto cl = s.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return true;
        return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
      },
      20s);
  auto end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return {0, got};
  return {std::stoi(got.substr(9, 3)), got.substr(end + 4)};
}

// An upload that is no form is refused on its header, not after its body
// has been waited for.
TEST_F(FileRoutes, AnUploadThatIsNoFormIsRefusedBeforeItsBody) {
  net::ServerOptions o;
  o.workers = &net::WorkerPool::create(2);
  auto srv = net::Server::start(
      "127.0.0.1:0", [&](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); }, o);
  ASSERT_TRUE(srv) << srv.error();
  int fd = nettest::dialTCP((*srv)->addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(nettest::sendAll(
      fd, "POST /api/upload HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + std::string(kOwner) +
              "\r\nContent-Type: text/plain\r\nContent-Length: 10000000\r\n\r\n" + std::string(600u << 10, 'x')));
  auto [code, body] = readReply(fd);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, "request Content-Type isn't multipart/form-data\n");
  ::close(fd);
  (*srv)->stop();
}

// Paired devices on the LAN that send an upload slowly past the read-ahead,
// or hold a body back for 100 Continue (so do pairing clients), hold no
// worker: with more of them
// than the server's two workers (its ceiling: the threads stay as they
// are), each one's handler runs (a second writer of
// the same file is turned away, every Continue comes) and /health answers;
// once the bytes arrive every upload lands whole.
TEST_F(FileRoutes, SlowUploadsFromTheLanHoldNoWorker) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  auto [id, token] = addDevice();
  net::ServerOptions o;
  o.workers = &net::WorkerPool::create(2);
  auto srv = net::Server::start(
      std::string(kLanServer) + ":0", [&](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); }, o);
  ASSERT_TRUE(srv) << srv.error();
  const int port = std::stoi((*srv)->addr().substr((*srv)->addr().rfind(':') + 1));
  int from = 0;
  auto dial = [&] { return dialFrom(lanClient(from++ % kLanClients), kLanServer, port); };
  auto head = [&](const std::string& target, size_t length, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\nHost: lan\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
  };
  struct Client {
    std::string what, target, body, extra;
    size_t first;  // sent before the pause
    int fd = -1;
    std::string content;  // the file that must land
  };
  std::vector<Client> cs;
  for (int i = 0; i < 2; ++i)
    cs.push_back({"put", "/api/files/put?path=" + root + "/put" + std::to_string(i) + ".bin",
                  patterned((1u << 20) + 3 * i, i), "", 600u << 10});
  for (int i = 0; i < 2; ++i) {
    std::string name = "form" + std::to_string(i) + ".bin";
    cs.push_back({"form", "/api/upload", patterned((1u << 20) + 5 * i, 7 + i),
                  "Content-Type: multipart/form-data; boundary=BOUNDARY\r\n", 600u << 10});
    cs.back().content = cs.back().body;
    cs.back().body = "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
                     cs.back().content + "\r\n--BOUNDARY--\r\n";
  }
  for (int i = 0; i < 3; ++i)
    cs.push_back({"expect", "/api/files/grant", util::jsonEncode(json{{"path", root + "/a.txt"}}),
                  "Expect: 100-continue\r\n", 0});
  // A pairing claim needs no token: its body is the claim.
  for (int i = 0; i < 3; ++i) cs.push_back({"pair", "/pair/device", R"({"Code":""})", "Expect: 100-continue\r\n", 0});
  for (auto& c : cs) {
    c.fd = dial();
    ASSERT_GE(c.fd, 0) << c.what;
    ASSERT_TRUE(nettest::sendAll(c.fd, head(c.target, c.body.size(), c.extra) + c.body.substr(0, c.first)));
    if (c.what == "put") {
      // The upload's handler has run once it holds the file: a resumed
      // part (refused either way, so nothing is written) is then turned
      // away as a second writer.
      bool held = false;
      for (auto until = std::chrono::steady_clock::now() + 20s; !held && std::chrono::steady_clock::now() < until;) {
        int other = dial();
        ASSERT_TRUE(nettest::sendAll(other, head(c.target + "&off=5", 1, "") + "x"));
        auto [code, body] = readReply(other);
        ::close(other);
        ASSERT_EQ(code, 409) << body;
        held = body.find("upload in progress") != std::string::npos;
      }
      EXPECT_TRUE(held) << c.target;
    }
    if (c.extra.starts_with("Expect")) {
      auto got = nettest::readUntil(c.fd, [](const std::string& s) { return s.ends_with("\r\n\r\n"); });
      EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  int h = dial();
  ASSERT_TRUE(nettest::sendAll(h, "GET /health HTTP/1.1\r\nHost: lan\r\n\r\n"));
  EXPECT_EQ(readReply(h).first, 200);
  ::close(h);

  for (auto& c : cs) ASSERT_TRUE(nettest::sendAll(c.fd, c.body.substr(c.first)));
  for (auto& c : cs) {
    auto [code, body] = readReply(c.fd);
    ::close(c.fd);
    if (c.what == "pair") {
      EXPECT_EQ(code, 400) << body;
      EXPECT_EQ(body, "bad request\n");
      continue;
    }
    ASSERT_EQ(code, 200) << c.what << ": " << body;
    auto doc = json::parse(body);
    if (c.what == "expect") {
      EXPECT_TRUE(doc.contains("grant")) << body;
      continue;
    }
    std::string path = doc["path"];
    std::ifstream in(path, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(stored == (c.what == "put" ? c.body : c.content)) << c.what << " " << path << " " << stored.size();
  }
  (*srv)->stop();
}

}  // namespace
