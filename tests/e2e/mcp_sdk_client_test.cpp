// The official MCP TypeScript SDK as a client of the real binary: over
// Streamable HTTP against the durable session host, and over stdio through
// `agent mcp-stdio`; with writing switched on it also types into a session.
// The SDK is not part of the repository: the test set-up installs the pinned
// version into the build folder (scripts/install-mcp-sdk.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "roles_process.hpp"
#include "util/files.hpp"

// Starts a session host on a loopback port and runs a Node script against it as an MCP client,
// once over HTTP and once through the agent binary over stdio. The fixture skips when Node or the
// SDK is absent; otherwise a test first calls startHost, which sets the address that client then
// uses. Results come back as exit codes, with the script's output kept in a file for the failure
// message.
extern char** environ;

namespace {

using namespace roles_e2e;

std::string sdkDir() { return util::dirName(AGENT_BIN) + "/mcp-sdk"; }

// Returns the exit status, or -1 when the spawn fails, the process dies by a signal or 60 s pass.
// The child gets exactly the given environment and inherits nothing from the test.
int runNode(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath) {
  std::vector<std::string> argv = {"/usr/bin/node"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These arrays point into the strings of argv and env, which must stay unchanged until the spawn
  // returns. Both end with a null pointer, as posix_spawn requires.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, so that stderr lands in the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  // Polls without blocking so that the limit can apply; on expiry the child is killed and then
  // reaped, leaving no zombie.
  if (!waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class MCPSdkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!util::fileExists("/usr/bin/node"))
      GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
    // The test set-up (the mcp_sdk_install test) installs the pinned SDK
    // here, and says in install.log why it could not.
    if (!util::fileExists(sdkDir() + "/node_modules/@modelcontextprotocol/sdk/package.json"))
      GTEST_SKIP() << "the MCP SDK is not installed in " << sdkDir() << ": "
                   << util::readFile(sdkDir() + "/install.log").value_or("run scripts/install-mcp-sdk.sh " + sdkDir());
  }
  void startHost(bool write) {
    host_.reset();
    std::vector<std::string> env = base();
    env.push_back("QUORVEL_BETA_SESSIOND=off");
    // The capitals and spaces are deliberate input: the writing test passes only if the host still
    // reads this as yes.
    if (write) env.push_back("TARVIK_MCP_ALLOW_WRITE= YES ");
    host_ = std::make_unique<Child>(std::vector<std::string>{"sessiond", "--addr", loopback(0)}, env,
                                    dir_.path() + "/host.out");
    addr_ = bannerAddr(dir_.path() + "/host.out");
    ASSERT_NE(addr_, "") << util::readFile(dir_.path() + "/host.out").value_or("");
    std::string out = dir_.path() + "/probe.out";
    // Exits 0 for a successful reply and 1 for an error status or a refused connection, so the
    // wait below simply runs it again.
    std::string probe = "fetch('http://" + addr_ + "/health').then(r=>process.exit(r.ok?0:1),()=>process.exit(1))";
    ASSERT_TRUE(waitFor([&] {
      return runNode({"-e", probe}, base(), out) == 0;
    })) << util::readFile(dir_.path() + "/host.out").value_or("");
  }
  std::vector<std::string> base() {
    return {"HOME=" + dir_.path(),
            "XDG_STATE_HOME=" + dir_.path() + "/state",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "SHELL=/bin/bash",
            "LANG=C.UTF-8",
            "QUORVEL_BETA_TOKEN=owner-secret",
            "QUORVEL_BETA_LAN_OFF=1"};
  }
  // The script's arguments are positional: SDK folder, mode, target, token, tools and, when given,
  // the text to send. The target is a URL for http and the agent binary for stdio.
  int client(const std::string& mode, const std::string& tools, const std::string& send = "") {
    std::vector<std::string> env = base();
    env.push_back("AGENT_URL=http://" + addr_);
    env.push_back("TARVIK_MCP_BACKEND=" + addr_);
    std::vector<std::string> args = {
        std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/mcp/sdk_client.cjs", sdkDir(),       mode,
        mode == "http" ? "http://" + addr_ : std::string(AGENT_BIN),          "owner-secret", tools};
    if (!send.empty()) args.push_back(send);
    int rc = runNode(args, env, dir_.path() + "/node.out");
    // Reported here because the next run truncates node.out.
    if (rc != 0) ADD_FAILURE() << mode << ": " << util::readFile(dir_.path() + "/node.out").value_or("");
    return rc;
  }
  TempDir dir_;
  std::string addr_;
  // Declared after dir_, so it is destroyed first, while the folder holding its output still
  // exists.
  std::unique_ptr<Child> host_;
};

TEST_F(MCPSdkE2E, ListsAndPreviewsOverHttpAndStdio) {
  startHost(false);
  EXPECT_EQ(client("http", "2"), 0);
  EXPECT_EQ(client("stdio", "2"), 0);
}

TEST_F(MCPSdkE2E, SendsWhenTheOwnerAllowsWriting) {
  startHost(true);
  EXPECT_EQ(client("http", "3", "mcp-typed-71"), 0);
  EXPECT_EQ(client("stdio", "3", "mcp-typed-72"), 0);
}

}  // namespace
