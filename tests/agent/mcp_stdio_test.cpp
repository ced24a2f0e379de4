// The mcp-stdio bridge against a scripted agent on loopback: what is
// forwarded, which replies become lines, and the error lines it writes
// itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/mcp_stdio.hpp"
#include "net/server.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace agent {
namespace {

// Records each request's body and Authorization header and answers with the current status and
// reply, which a test may change between runs. The handler runs on the server's side and captures
// this object, so mu guards the vectors and the object must not move. The server is the last
// member and is therefore destroyed first, before the data its handler uses.
struct FakeAgent {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> auths;
  int status = 200;
  std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  std::unique_ptr<net::Server> server;
  FakeAgent() {
    // Port 0 lets the system pick a free port, which is why target() asks the server for its
    // address.
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lk(mu);
      bodies.push_back(r.readBody(1 << 20).value_or("?"));
      auths.push_back(r.headers.get("Authorization"));
      w.writeHeader(status);
      w.write(reply);
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  std::string target() const { return "http://" + server->addr() + "/mcp"; }
};

// Starting and then stopping a real server yields a loopback port that was free a moment ago, so a
// connection to it should be refused.
std::string deadTarget() {
  auto s = net::Server::start("127.0.0.1:0", [](net::ResponseWriter&, net::Request&) {});
  std::string addr = (*s)->addr();
  (*s)->stop();
  return "http://" + addr + "/mcp";
}

// Parsing without exceptions turns a malformed line into a discarded value, so it still counts
// towards the size a test checks.
std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  for (auto& l : util::split(out, "\n"))
    if (!l.empty()) v.push_back(json::parse(l, nullptr, false));
  return v;
}

struct Run {
  std::string out, err;
  int rc;
};
Run run(const std::string& input, const std::string& target) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int rc = runMCPStdioLoop(in, out, err, target, "tok", false);
  return {out.str(), err.str(), rc};
}

// Even a notification gets an error line when the agent is unreachable. It has no id to echo, so
// its line carries null, while the request gets its own 7 back.
TEST(MCPStdio, NoAgentGivesOneErrorLinePerMessage) {
  auto r =
      run("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}\n",
          deadTarget());
  EXPECT_EQ(r.rc, 0);
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 2u) << r.out;
  EXPECT_TRUE(l[0]["id"].is_null());
  EXPECT_EQ(l[1]["id"], 7);
  EXPECT_EQ(l[1]["error"]["code"], -32040);
  EXPECT_EQ(l[1]["error"]["message"], "Tarvik MCP unavailable");
  EXPECT_FALSE(l[1]["error"]["data"]["reason"].get<std::string>().empty());
}

TEST(MCPStdio, ForwardsLinesAndWritesRepliesOnlyForRequests) {
  FakeAgent a;
  a.status = 400;
  a.reply = "  {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600}}\n\n";
  // Of these six lines three reach the agent, the last being the "q" request with its outer blanks
  // trimmed. All three are answered, yet only one reply is written out, because a message without
  // a usable id expects none. The 400 does not matter, since the body is JSON-RPC.
  auto r =
      run("\n   \nnot json\n"
          "{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"x\"}\n"
          "  {\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"x\"}  \n",
          a.target());
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600}}\n");
  std::lock_guard lk(a.mu);
  ASSERT_EQ(a.bodies.size(), 3u);
  EXPECT_EQ(a.bodies[2], "{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"x\"}");
  EXPECT_EQ(a.auths[0], "Bearer tok");
}

TEST(MCPStdio, RepliesThatAreNoJSONRPCBecomeErrorLines) {
  FakeAgent a;
  a.status = 401;
  a.reply = "unauthorized\n";
  auto l = lines(run("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}\n", a.target()).out);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], 3);
  EXPECT_EQ(l[0]["error"]["data"]["reason"], "HTTP 401: unauthorized");
  // An accepted but empty reply would leave request 4 waiting forever, so it too becomes an error
  // line.
  a.status = 202;
  a.reply = "";
  l = lines(run("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"x\"}\n", a.target()).out);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["error"]["data"]["reason"], "empty HTTP response");
}

TEST(MCPStdio, OverlongLineEndsTheRun) {
  FakeAgent a;
  // The wrapping adds eight characters, so the line is just over the limit. Reading stops there:
  // the valid request behind it is never sent, the complaint goes to the error stream, and the
  // return code is still 0.
  std::string big = "{\"x\":\"" + std::string(kMCPStdioMaxLine, 'a') + "\"}\n";
  auto r = run(big + "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n", a.target());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tarvik mcp stdin:"), std::string::npos);
  std::lock_guard lk(a.mu);
  EXPECT_TRUE(a.bodies.empty());
}

TEST(MCPStdio, TokenAndBackendLookup) {
  // Both variables are cleared so that a token in the developer's environment cannot answer
  // instead of the files.
  env::ScopedOverride t("QUORVEL_BETA_TOKEN", std::nullopt), tf("QUORVEL_BETA_TOKEN_FILE", std::nullopt);
  auto dir = std::filesystem::temp_directory_path() / ("mcp-stdio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A file holding only blanks counts as no token. Each temporary stream closes at the end of its
  // statement, so the lookup sees the finished file.
  std::ofstream(dir / ".token") << "  \n";
  EXPECT_EQ(localMCPTokenIn(dir.string()), "");
  std::ofstream(dir / "token") << " file-token\n";
  EXPECT_EQ(localMCPTokenIn(dir.string()), "file-token");
  {
    // A token in the environment wins over the file that is still present.
    env::ScopedOverride owner("QUORVEL_BETA_TOKEN", "owner");
    EXPECT_EQ(localMCPTokenIn(dir.string()), "owner");
  }
  std::filesystem::remove_all(dir);

  env::ScopedOverride serve("TARVIK_SERVE_ADDR", std::nullopt);
  // Loopback hosts are accepted with blanks and scheme stripped; a LAN address or a public name is
  // refused.
  struct Case {
    const char* value;
    const char* want;  // nullptr: refused
  } cases[] = {{" https://127.0.0.1:9000 ", "127.0.0.1:9000"},
               {"http://localhost:1", "localhost:1"},
               {"[::1]:8088", "[::1]:8088"},
               {"https://192.168.1.20:8088", nullptr},
               {"example.com:80", nullptr}};
  for (const auto& c : cases) {
    env::ScopedOverride b("TARVIK_MCP_BACKEND", c.value);
    auto got = localMCPBackend();
    if (c.want) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.value;
    }
  }
}

}  // namespace
}  // namespace agent
