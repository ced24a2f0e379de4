// The session routes through the real binary with curl as the client: a
// bash session is created, typed into, previewed and deleted (its shell
// ends with it), and a file is uploaded into the uploads folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

// Exercises the session and upload routes by running the curl program against a live server. SetUp
// starts the server, learns its address from the banner in its output file and waits for /health,
// so the tests can build URLs at once. Each request goes through the curl method, which leaves the
// body and the status in two files and returns both; decode and preview build on it. Those two
// files have fixed names, so requests must run one after another.
extern char** environ;

namespace {

using namespace roles_e2e;

struct CurlResult {
  int status = 0;  // 0 when curl itself failed
  std::string body;
};

class SessionsHttpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env = {"HOME=" + dir_.path(),
                                    "XDG_STATE_HOME=" + dir_.path() + "/state",
                                    "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "SHELL=/bin/bash",
                                    "LANG=C.UTF-8",
                                    "QUORVEL_BETA_TOKEN=owner-secret",
                                    "QUORVEL_BETA_LAN_OFF=1",
                                    "QUORVEL_BETA_SESSIOND=off",
                                    "QUORVEL_BETA_UPLOADS=" + dir_.path() + "/uploads"};
    agent_ = std::make_unique<Child>(std::vector<std::string>{"serve", "--addr", loopback(0)}, env,
                                     dir_.path() + "/agent.out");
    addr_ = bannerAddr(dir_.path() + "/agent.out");
    // An empty address means no banner was found; stopping here, with the server's output as the
    // message, avoids a long wait on a useless URL.
    ASSERT_NE(addr_, "") << util::readFile(dir_.path() + "/agent.out").value_or("");
    ASSERT_TRUE(waitFor([&] { return curl({"http://" + addr_ + "/health"}).status == 200; }))
        << util::readFile(dir_.path() + "/agent.out").value_or("");
  }
  void TearDown() override { agent_.reset(); }

  // Runs curl with the owner token, 20 s at most; the status and body.
  CurlResult curl(std::vector<std::string> args, bool withToken = true) {
    std::string bodyPath = dir_.path() + "/curl.body";
    std::string codePath = dir_.path() + "/curl.code";
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-o", bodyPath, "-w", "%{http_code}"};
    if (withToken) argv.insert(argv.end(), {"-H", "Authorization: Bearer owner-secret"});
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawnp takes mutable char pointers ending in a null one. They point into the strings
    // of argv, so argv must not change or go away before the spawn.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The body goes to its own file through -o, so standard output carries only the %{http_code}
    // text. O_TRUNC drops the code of the request before.
    posix_spawn_file_actions_addopen(&fa, 1, codePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. On failure the default result,
    // status 0, is returned, and there is no child to wait for.
    int rc = ::posix_spawnp(&pid, "curl", &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {};
    int st = 0;
    ::waitpid(pid, &st, 0);
    CurlResult out;
    // Without a response curl writes 000, which ends up as status 0, as does an empty or
    // unreadable code file.
    out.status = int(util::parseInt(util::readFile(codePath).value_or("")).value_or(0));
    out.body = util::readFile(bodyPath).value_or("");
    // Removed so that a later answer without a body cannot pick up this one; the empty body
    // expected after the DELETE depends on it.
    std::filesystem::remove(bodyPath);
    return out;
  }
  std::string url(const std::string& path) { return "http://" + addr_ + path; }
  json decode(const CurlResult& r) { return util::jsonDecodeFirst(r.body).value_or(json()); }
  std::string preview(const std::string& id) {
    return decode(curl({url("/api/sessions/preview?id=" + id)})).value("preview", "");
  }

  TempDir dir_;
  std::string addr_;
  // Declared after dir_, so even without TearDown it is destroyed before the folder that holds its
  // output file.
  std::unique_ptr<Child> agent_;
};

// The whole trimmed line must match: "  hi " counts as "hi", but the echoed input "$ echo hi" does
// not. A plain substring search would succeed before the command had run.
bool hasLine(const std::string& text, const std::string& line) {
  for (auto& l : util::split(text, "\n"))
    if (util::trimSpace(l) == line) return true;
  return false;
}

TEST_F(SessionsHttpE2E, CreateSendPreviewDelete) {
  auto created = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                       R"({"Shell":"bash","Title":"e2e"})", url("/api/sessions")});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = decode(created).value("id", "");
  ASSERT_FALSE(id.empty());

  auto sent = curl({"-X", "POST", "--data", R"({"Text":"echo hi","Enter":true})", url("/api/sessions/send?id=" + id)});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // "echo hi" is 7 characters; the Enter that follows is not counted.
  EXPECT_EQ(decode(sent)["sent"], 7);
  // The command's output is a line of its own below the typed command.
  ASSERT_TRUE(waitFor([&] { return hasLine(preview(id), "hi"); })) << preview(id);

  auto list = decode(curl({url("/api/sessions")}));
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["title"], "e2e");
  EXPECT_EQ(list["sessions"][0]["shell"], "bash");

  // The shell of the session, found by its environment's session id.
  std::vector<pid_t> shells;
  for (pid_t pid : findProcesses({"-l"})) {
    auto env = util::readFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20).value_or("");
    // Entries in environ end with a NUL byte, and including it makes the id match in full: s1 does
    // not match s10. The state folder check then leaves out shells that belong to other servers on
    // the machine.
    if (env.find(std::string("QZ_SESSION=") + id + '\0') != std::string::npos &&
        env.find("XDG_STATE_HOME=" + dir_.path()) != std::string::npos)
      shells.push_back(pid);
  }
  // Must be exactly one, because shells[0] is watched after the delete.
  ASSERT_EQ(shells.size(), 1u);

  auto deleted = curl({"-X", "DELETE", url("/api/sessions?id=" + id)});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(decode(curl({url("/api/sessions")}))["sessions"].size(), 0u);
  EXPECT_EQ(curl({url("/api/sessions/preview?id=" + id)}).status, 404);
  // Polled, because the shell may outlive the 204 answer for a moment.
  EXPECT_TRUE(waitFor([&] { return !pidAlive(shells[0]); })) << "the deleted session's shell still runs";
}

TEST_F(SessionsHttpE2E, UploadLandsInTheUploadsFolderAndTokensAreRequired) {
  std::string src = dir_.path() + "/My Report (1).pdf";
  ASSERT_TRUE(util::writeFileAtomic(src, "%PDF-1.4 test"));
  // The file name sent to the server differs from the one on disk: it carries parent-folder steps
  // written with backslashes, which must not show up in the stored path.
  auto up = curl({"-F", "file=@" + src + ";filename=..\\..\\My Report (1).pdf", url("/api/upload")});
  ASSERT_EQ(up.status, 200) << up.body;
  json v = decode(up);
  std::string name = v["name"];
  // The space and both brackets each become an underscore, so "My Report (1).pdf" ends as
  // "My_Report__1_.pdf". Only the ending is checked, as the part before the hyphen is chosen by
  // the server.
  EXPECT_TRUE(name.ends_with("-My_Report__1_.pdf")) << name;
  EXPECT_EQ(v["path"], dir_.path() + "/uploads/" + name);
  EXPECT_EQ(util::readFile(dir_.path() + "/uploads/" + name).value_or(""), "%PDF-1.4 test");
  // "%PDF-1.4 test" is 13 bytes long.
  EXPECT_EQ(v["size"], 13);

  // Without the owner token no session route is reached.
  for (std::string path : {"/api/sessions", "/api/upload", "/api/sessions/send?id=s1", "/api/active", "/api/flush"})
    EXPECT_EQ(curl({"-X", "POST", url(path)}, false).status, 401) << path;
}

}  // namespace
