// The MCP server over a scripted session source: modes, protocol forms and
// their version checks, the tools, argument reading and error replies.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "api/mcp/mcp_server.hpp"
#include "net/recorder.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace api {
namespace {

// Posts JSON-RPC messages to serveMCP and checks the status, headers and JSON of the replies, with
// a scripted session source instead of real sessions. FakeSource accepts only the id "s1" for
// previews and sends, and keeps the arguments it received, so a test can see what the server made
// of the caller's input. The fixture unsets the mode and write variables before each test. A test
// may change them between posts, and the next request follows the new value.
struct FakeSource : mcpSessionSource {
  std::vector<mcpSessionView> sessions;
  bool listFails = false;
  // Starts at -1, which no case expects, so a preview that never reached the source can't pass for
  // a correct line count.
  int lastLines = -1;
  std::string lastId, lastText;
  bool lastSubmit = false;
  int sends = 0;
  util::Result<std::vector<mcpSessionView>> List(const net::Request&) override {
    if (listFails) return util::fail("down");
    return sessions;
  }
  // The line count is stored before the id is checked, so a refused preview records it too. The
  // text is the same for any count, which leaves lastLines as the only trace of how the argument
  // was read.
  util::Result<std::string> Preview(const net::Request&, const std::string& id, int lines) override {
    lastLines = lines;
    if (id != "s1") return util::fail("unknown session_id");
    return std::string("line a\nline b");
  }
  // Returns before recording anything when the id is refused, so sends and the last values
  // describe accepted input only.
  util::Status Send(const net::Request&, const std::string& id, const std::string& text, bool submit) override {
    if (id != "s1") return util::fail("not live");
    ++sends;
    lastId = id;
    lastText = text;
    lastSubmit = submit;
    return {};
  }
};

class MCPServerTest : public ::testing::Test {
 protected:
  // Overrides are kept until the fixture is destroyed. A later call for the same name adds another
  // one on top, and nullopt unsets the variable.
  void env(const std::string& name, std::optional<std::string> v) {
    overrides_.push_back(std::make_unique<env::ScopedOverride>(name, std::move(v)));
  }
  // Unset so that results don't depend on the environment the tests are started from; what remains
  // is the default mode with writing disabled.
  void SetUp() override {
    env("TARVIK_MCP_MODE", std::nullopt);
    env("TARVIK_MCP_ALLOW_WRITE", std::nullopt);
  }
  // An empty header argument means the header is left out, not sent with an empty value.
  net::ResponseRecorder post(const std::string& body, const std::string& header = "",
                             const std::string& method = "POST", const std::string& sessionHeader = "") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, "/mcp", body);
    if (!header.empty()) r.headers.set("MCP-Protocol-Version", header);
    if (!sessionHeader.empty()) r.headers.set("Mcp-Session-Id", sessionHeader);
    serveMCP(src, w, r);
    return w;
  }
  // With exceptions turned off, a reply that is not JSON becomes a discarded value instead of
  // throwing in the parser.
  static json body(const net::ResponseRecorder& w) { return json::parse(w.body(), nullptr, false); }
  // Builds a legacy-form call: it has no _meta, so it is meant to be posted without a version
  // header.
  static std::string call(const std::string& tool, const json& args, const json& id = 1) {
    return util::jsonEncode(json{{"jsonrpc", "2.0"},
                                 {"id", id},
                                 {"method", "tools/call"},
                                 {"params", json{{"name", tool}, {"arguments", args}}}});
  }
  // The modern form names its version inside params._meta. The same version must also be passed to
  // post as the header, since a modern body without the header is refused with -32602.
  static std::string modernMsg(const std::string& method, const std::string& version) {
    return util::jsonEncode(
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", method},
             {"params", json{{"_meta", json{{"io.modelcontextprotocol/protocolVersion", version}}}}}});
  }
  FakeSource src;
  std::vector<std::unique_ptr<env::ScopedOverride>> overrides_;
};

TEST_F(MCPServerTest, ModeOffAndWrongMethod) {
  // The spaces and capitals show that the mode is trimmed and compared without regard to case.
  env("TARVIK_MCP_MODE", " OFF ");
  // When off, the endpoint answers like a route that doesn't exist, even to a well-formed POST.
  for (const char* m : {"POST", "GET"}) {
    auto w = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "", m);
    EXPECT_EQ(w.code(), 404) << m;
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
  env("TARVIK_MCP_MODE", "dual");
  // The body is empty as well, so getting 405 and not 400 shows that the method is judged first.
  auto w = post("", "", "GET");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.headers().get("Allow"), "POST");
  EXPECT_EQ(w.body(), "MCP uses POST\n");
}

TEST_F(MCPServerTest, InvalidRequests) {
  // The filler alone is kMCPBodyCap bytes, so the whole message exceeds the cap; it is otherwise
  // valid, which leaves size as the reason for refusal.
  std::string big =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"x":")" + std::string(kMCPBodyCap, 'a') + "\"}}";
  // In order: a batch, a wrong version, an empty method, a version of the wrong type, text that
  // isn't JSON, and the oversized body. A batch is refused even if its one element is valid.
  for (const std::string& b : {std::string("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}]"),
                               std::string("{\"jsonrpc\":\"1.0\",\"id\":5,\"method\":\"tools/list\"}"),
                               std::string("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"\"}"),
                               std::string("{\"jsonrpc\":2,\"id\":5,\"method\":\"x\"}"), std::string("nope"), big}) {
    auto w = post(b);
    EXPECT_EQ(w.code(), 400) << b.substr(0, 80);
    EXPECT_EQ(body(w)["error"]["code"], -32600);
    EXPECT_EQ(body(w)["error"]["message"], "Invalid Request");
  }
  // The id decoded from a refused request is still echoed.
  EXPECT_EQ(body(post("{\"jsonrpc\":\"1.0\",\"id\":5,\"method\":\"tools/list\"}"))["id"], 5);
}

// A supported older version such as 2024-11-05 is returned as asked. An unknown version, a missing
// one or a number such as 17 is no error and falls back to 2025-11-25.
TEST_F(MCPServerTest, InitializeNegotiatesTheLegacyVersion) {
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {{R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
               {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
               {R"({})", "2025-11-25"},
               {R"({"protocolVersion":17})", "2025-11-25"}};
  for (const auto& c : cases) {
    auto w = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}");
    EXPECT_EQ(w.code(), 200);
    json b = body(w);
    EXPECT_EQ(b["result"]["protocolVersion"], c.want) << c.params;
    EXPECT_EQ(b["result"]["serverInfo"], (json{{"name", "Tarvik"}, {"version", "0.5.0"}}));
    EXPECT_EQ(b["result"]["capabilities"]["tools"]["listChanged"], false);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    EXPECT_FALSE(w.headers().has("Mcp-Session-Id"));
  }
  // In the modern form there is no initialize.
  auto w = post(modernMsg("initialize", "2026-07-28"), "2026-07-28");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(body(w)["error"]["code"], -32601);
}

// Mode, header and _meta together decide how a request is treated. In dual mode the plain list
// succeeds with header 2025-11-25, but with 2026-07-28 it counts as modern and fails with -32602
// for lack of _meta. An unknown method gives -32601 in both forms, yet the HTTP status is 404 for
// modern and 200 for legacy.
TEST_F(MCPServerTest, ProtocolFormsAndVersionChecks) {
  std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    const char* mode;
    std::string body;
    std::string header;
    int status;
    int code;  // 0: success
    // Null when the row makes no claim about the versions offered in the error data.
    json supported;
  } cases[] = {
      // A legacy client repeats its negotiated version in the header: still legacy.
      {"dual", list, "2025-11-25", 200, 0, nullptr},
      {"dual", list, "2025-06-18", 200, 0, nullptr},
      {"modern", list, "2025-11-25", 400, -32022, json::array({"2026-07-28"})},
      // A header naming a later version makes the request modern; no _meta.
      {"dual", list, "2026-07-28", 400, -32602, nullptr},
      {"dual", modernMsg("tools/list", "2025-11-25"), "2025-11-25", 400, -32022,
       json::array({"2026-07-28", "2025-11-25"})},
      {"dual", modernMsg("tools/list", "2026-07-28"), "2026-07-28", 200, 0, nullptr},
      {"dual", modernMsg("tools/list", "2026-07-28"), "", 400, -32602, nullptr},
      {"legacy", modernMsg("tools/list", "2026-07-28"), "2026-07-28", 400, -32022, json::array({"2025-11-25"})},
      {"dual", R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", "", 400, -32602, nullptr},
      {"modern", modernMsg("server/discover", "2026-07-28"), "2026-07-28", 200, 0, nullptr},
      {"dual", modernMsg("nope", "2026-07-28"), "2026-07-28", 404, -32601, nullptr},
      {"dual", R"({"jsonrpc":"2.0","id":1,"method":"nope"})", "", 200, -32601, nullptr},
  };
  for (const auto& c : cases) {
    env("TARVIK_MCP_MODE", c.mode);
    auto w = post(c.body, c.header);
    json b = body(w);
    std::string what = std::string(c.mode) + " " + c.header + " " + c.body;
    EXPECT_EQ(w.code(), c.status) << what;
    if (c.code == 0) {
      EXPECT_TRUE(b.contains("result")) << what;
    } else {
      EXPECT_EQ(b["error"]["code"], c.code) << what;
    }
    if (!c.supported.is_null()) { EXPECT_EQ(b["error"]["data"]["supported"], c.supported) << what; }
  }
  env("TARVIK_MCP_MODE", "dual");
  // A session id header is refused in the modern form even though the rest of the request is
  // valid.
  auto w = post(modernMsg("tools/list", "2026-07-28"), "2026-07-28", "POST", "abc");
  EXPECT_EQ(body(w)["error"]["message"], "Mcp-Session-Id is not valid for 2026-07-28");
  // An absent header reads as an empty string, so this says the error reply names no protocol
  // version, unlike the successful one below.
  EXPECT_EQ(w.headers().get("MCP-Protocol-Version"), "");
  w = post(modernMsg("server/discover", "2026-07-28"), "2026-07-28");
  EXPECT_EQ(w.headers().get("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(body(w)["result"]["supportedVersions"], json::array({"2026-07-28", "2025-11-25"}));
}

TEST_F(MCPServerTest, NotificationsAndIds) {
  // Having no id makes this a notification, which is acknowledged with 202 and no body.
  std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  for (const char* mode : {"dual", "legacy"}) {
    env("TARVIK_MCP_MODE", mode);
    auto w = post(note);
    EXPECT_EQ(w.code(), 202);
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.headers().has("Content-Type"));
  }
  // Modern mode refuses the legacy form even for a notification; the error carries no id because
  // none was sent.
  env("TARVIK_MCP_MODE", "modern");
  auto w = post(note);
  EXPECT_EQ(w.code(), 400);
  json b = body(w);
  EXPECT_FALSE(b.contains("id"));
  EXPECT_EQ(b["error"]["data"]["requested"], "legacy");
  env("TARVIK_MCP_MODE", "dual");
  b = body(post(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"));
  // An explicit null id is still a request and must be answered. Presence is asserted first
  // because operator[] would insert a null for a missing key, and the next check would then pass
  // wrongly.
  ASSERT_TRUE(b.contains("id"));
  EXPECT_TRUE(b["id"].is_null());
  EXPECT_EQ(body(post(R"({"jsonrpc":"2.0","id":"x-1","method":"tools/list"})"))["id"], "x-1");
}

TEST_F(MCPServerTest, ToolListFollowsTheWriteSwitch) {
  std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  json r = body(post(list))["result"];
  ASSERT_EQ(r["tools"].size(), 2u);
  EXPECT_EQ(r["tools"][0]["name"], "tarvik.sessions.list");
  EXPECT_EQ(r["tools"][1]["inputSchema"]["required"], json::array({"session_id"}));
  EXPECT_EQ(r["ttlMs"], 300000);
  EXPECT_EQ(r["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "Tarvik");
  // Trimmed and compared without regard to case, like the mode; "1" also enables writing in a
  // later test.
  env("TARVIK_MCP_ALLOW_WRITE", " YES ");
  r = body(post(list))["result"];
  ASSERT_EQ(r["tools"].size(), 3u);
  EXPECT_EQ(r["tools"][2]["name"], "tarvik.sessions.send");
  EXPECT_EQ(r["tools"][2]["inputSchema"]["properties"]["text"]["maxLength"], 32768);
}

TEST_F(MCPServerTest, ListAndPreviewTools) {
  json b = body(post(call("tarvik.sessions.list", json::object())));
  json sc = b["result"]["structuredContent"];
  EXPECT_EQ(sc, (json{{"sessions", json::array()}}));
  // The result is delivered twice, as structured content and as the same JSON encoded into a text
  // item.
  EXPECT_EQ(b["result"]["content"][0]["text"], "{\"sessions\":[]}");
  EXPECT_EQ(b["result"]["resultType"], "complete");

  // The two flags are closed, then archived, as the expected text shows. Its keys come out sorted,
  // so archived is printed first.
  src.sessions = {{"s1", "T", "claude", "/w", false, true}};
  b = body(post(call("tarvik.sessions.list", json::object())));
  EXPECT_EQ(
      b["result"]["content"][0]["text"],
      R"({"sessions":[{"archived":true,"closed":false,"provider":"claude","session_id":"s1","title":"T","workspace":"/w"}]})");

  // The source's own message, "down", is replaced by a fixed one in the reply.
  src.listFails = true;
  auto w = post(call("tarvik.sessions.list", json::object()));
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(body(w)["error"]["message"], "Session host unavailable");

  // Counts from 1 to 200 are used. Values outside that range are not clamped but replaced by the
  // default, so 250 gives 40 and not 200. A string or null also gives 40, and 2.9 is cut to 2.
  struct Lines {
    json value;
    int want;
  } lines[] = {{0, 40}, {250, 40}, {"10", 40}, {2.9, 2}, {200, 200}, {1, 1}, {nullptr, 40}};
  for (const auto& l : lines) {
    w = post(call("tarvik.sessions.preview", json{{"session_id", "s1"}, {"lines", l.value}}));
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(src.lastLines, l.want) << l.value.dump();
  }
  // Reads the reply left over from the last pass of the loop.
  EXPECT_EQ(body(w)["result"]["structuredContent"], (json{{"session_id", "s1"}, {"preview", "line a\nline b"}}));
  w = post(call("tarvik.sessions.preview", json{{"session_id", "zz"}}));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(body(w)["error"]["message"], "Unknown session_id");
}

TEST_F(MCPServerTest, SendToolAndBadCalls) {
  json args{{"session_id", "s1"}, {"text", "hi"}, {"submit", true}};
  auto w = post(call("tarvik.sessions.send", args));
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(body(w)["error"]["message"], "Write tools are disabled by the PC owner");
  // The refusal comes before the source is called, so nothing reaches a session while writing is
  // disabled.
  EXPECT_EQ(src.sends, 0);

  env("TARVIK_MCP_ALLOW_WRITE", "1");
  w = post(call("tarvik.sessions.send", args));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(body(w)["result"]["structuredContent"],
            (json{{"session_id", "s1"}, {"accepted", true}, {"submitted", true}}));
  EXPECT_EQ(src.lastText, "hi");
  // A submit flag of the wrong type counts as false.
  post(call("tarvik.sessions.send", json{{"session_id", "s1"}, {"text", "x"}, {"submit", "yes"}}));
  EXPECT_FALSE(src.lastSubmit);
  // Here submit is left out altogether; the 409 comes from the source refusing the id.
  w = post(call("tarvik.sessions.send", json{{"session_id", "gone"}, {"text", "x"}}));
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(body(w)["error"]["message"], "Session is not live or input is invalid");

  // A well-formed call to an unknown tool is a JSON-RPC error under HTTP 200, while the malformed
  // calls below get 400.
  w = post(call("nope.tool", json::object()));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(body(w)["error"]["message"], "Unknown tool");
  // An empty name, a name that isn't a string, params that aren't an object, and arguments given
  // as an array to a tool that does exist.
  for (const std::string& params : {std::string("{\"name\":\"\"}"), std::string("{\"name\":3}"), std::string("[]"),
                                    std::string("{\"name\":\"tarvik.sessions.list\",\"arguments\":[]}")}) {
    w = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    EXPECT_EQ(w.code(), 400) << params;
    EXPECT_EQ(body(w)["error"]["message"], "Invalid tool call") << params;
  }
}

}  // namespace
}  // namespace api
