// The operator commands against a real durable host: drive a bash session
// from the command line, the status line, client diagnostics and `diag`.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace roles_e2e;

// Starts a session host for each test, waits until its health address answers, and then runs agent
// subcommands against it as separate processes. The run helper points a command at that host and
// gives back exit status and combined output, while call talks to the HTTP API directly for set-up
// and comparison. Most tests begin with createShell and pass its id on. Across the tests, exit
// status 1 marks a command that ran and failed, and 2 one refused for its usage or configuration.
class OpsE2E : public FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    host = std::make_unique<Child>(std::vector<std::string>{"sessiond", "--addr", host_}, env(),
                                   dir_.path() + "/host.out");
    ASSERT_TRUE(waitFor([&] {
      auto r = net::httpGet("http://" + host_ + "/health", std::chrono::seconds(2));
      return r && r->status == 200;
    }));
  }
  // The host goes before the base class tears down what it was started with.
  void TearDown() override {
    host.reset();
    FrontEndTest::TearDown();
  }
  util::Result<net::ClientResponse> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + host_ + path;
    req.headers.set("Authorization", "Bearer owner-secret");
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    return net::httpDo(req);
  }
  // Runs `agent <args>` against the host; (exit status, stdout+stderr).
  std::pair<int, std::string> run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    // Inserted at the front so that a caller's own value for the same name comes after it;
    // StatusAndBundle relies on this to point doctor at port 1.
    extra.insert(extra.begin(), "QUORVEL_BETA_HOOK_URL=http://" + host_);
    // Numbered from 1, so each command has its own file and no output is mixed with an earlier
    // one.
    std::string out = dir_.path() + "/cmd-" + std::to_string(++runs) + ".out";
    Child c(args, env(extra), out);
    auto st = c.wait(std::chrono::seconds(60));
    // -999 stands for a command that gave no exit status within 60 s, a value no normal exit can
    // have.
    return {st.value_or(-999), util::readFile(out).value_or("")};
  }
  // Returns an empty id on failure, which callers must check first. The 100x30 grid is what the
  // diagnostics test later compares with.
  std::string createShell() {
    auto r = call("POST", "/api/sessions", R"({"Shell":"bash","Title":"ops","Cols":100,"Rows":30})");
    if (!r || r->status != 200) return "";
    return json::parse(r->body).value("id", "");
  }

  std::unique_ptr<Child> host;
  int runs = 0;
};

TEST_F(OpsE2E, TypeExpectScreenAndKey) {
  std::string id = createShell();
  ASSERT_FALSE(id.empty());
  // The typed text holds "$((6*7))" and not 42, so the echo of the input cannot match; "ops-42"
  // appears only once the shell has worked it out.
  auto [code, out] = run({"type", id, "echo", "ops-$((6*7))", "--enter", "--expect", "ops-42", "--timeout", "15s"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "OK  " + id + " matched /ops-42/\n");

  std::tie(code, out) = run({"screen", "--tail", "2", id});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("ops-42"), std::string::npos) << out;

  std::tie(code, out) = run({"expect", "--timeout", "1s", id, "never-shown-text"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("FAIL  " + id + " did not match /never-shown-text/ within 1s\nlast screen:\n"), std::string::npos)
      << out;

  std::tie(code, out) = run({"key", id, "F1"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("key: unknown key \"F1\" (have: "), std::string::npos) << out;

  std::tie(code, out) = run({"screen", "s999"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "screen: GET /api/sessions/preview?id=s999 -> 404 no session\n");

  // Flags after the positional words, as the usage lines show them.
  std::tie(code, out) = run({"screen", id, "--tail", "1"});
  EXPECT_EQ(code, 0) << out;
  // One newline means one line, so --tail 1 took effect although it follows the id.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  std::tie(code, out) = run({"expect", id, "ops-42", "--timeout", "5s"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "OK  " + id + " matched /ops-42/\n");
  // A help flag behind valid arguments still wins: the command prints its usage and exits 0.
  std::tie(code, out) = run({"key", id, "ctrl-u", "--help"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(out.starts_with("usage: agent key ")) << out;

  std::tie(code, out) = run({"type", "--bogus", id, "x"});
  EXPECT_EQ(code, 2) << out;
  std::tie(code, out) = run({"type", "-h"});
  EXPECT_EQ(code, 0) << out;
}

TEST_F(OpsE2E, EmptyTokenFileGivesNoToken) {
  std::string id = createShell();
  ASSERT_FALSE(id.empty());
  util::writeFileAtomic(dir_.path() + "/empty-token", "");
  // The empty value overrides the owner token that env() would supply, so the lookup moves on to
  // the file, which is empty as well.
  auto [code, out] =
      run({"screen", id}, {"QUORVEL_BETA_TOKEN=", "QUORVEL_BETA_TOKEN_FILE=" + dir_.path() + "/empty-token"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("-> 401"), std::string::npos) << out;
  // The 401 says where the token was looked for.
  EXPECT_NE(out.find("the owner token is read from QUORVEL_BETA_TOKEN (unset), else the file named by "
                     "QUORVEL_BETA_TOKEN_FILE (" +
                     dir_.path() + "/empty-token is empty), else "),
            std::string::npos)
      << out;
}

// Every command that calls the running agent takes the owner token from the
// file QUORVEL_BETA_TOKEN_FILE names, as sessions started by `make run` have it.
TEST_F(OpsE2E, EveryClientCommandReadsTheTokenFile) {
  std::string id = createShell();
  ASSERT_FALSE(id.empty());
  const std::string file = dir_.path() + "/token";
  // The newline at the end must not become part of the token, or the host would answer 401.
  ASSERT_TRUE(util::writeFileAtomic(file, "owner-secret\n", 0600));
  const std::vector<std::string> byFile = {"QUORVEL_BETA_TOKEN=", "QUORVEL_BETA_TOKEN_FILE=" + file};
  // An empty expect is found in any output, so those cases rest on the exit status and the absence
  // of "401".
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {{"screen", id}, ""},
      {{"type", id, "true"}, ""},
      {{"key", id, "ctrl-u"}, ""},
      {{"diag"}, "=== AGENT (PTY truth) ==="},
      {{"hook-emit", "--type", "status", "--session", id}, ""},
      {{"smoke", "--no-send"}, "smoke: no live AI sessions to test"},
  };
  for (const auto& c : cases) {
    auto [code, out] = run(c.args, byFile);
    EXPECT_EQ(code, 0) << c.args[0] << ": " << out;
    EXPECT_EQ(out.find("401"), std::string::npos) << c.args[0] << ": " << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.args[0] << ": " << out;
  }
  // The exit status is left unchecked because doctor also judges services unrelated to the token;
  // the client_diag check is the one that matters here.
  auto [code, out] = run({"doctor", "--json"}, byFile);
  json doc = json::parse(out);
  for (const auto& c : doc["checks"])
    if (c["name"] == "client_diag") { EXPECT_EQ(c["status"], "pass") << out; }
}

// smoke types into sessions only with consent: on a terminal it asks; with
// no terminal (as here) it needs --yes or the session ids.
TEST_F(OpsE2E, SmokeNeverTypesUnasked) {
  std::string id = createShell();
  ASSERT_FALSE(id.empty());
  auto [code, out] = run({"smoke"});
  EXPECT_EQ(code, 0) << out;  // a plain shell is no AI session: nothing to ask about
  // Naming a session counts as consent, so the command gets as far as looking the id up and fails
  // there.
  std::tie(code, out) = run({"smoke", "s999"});
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(out, "smoke: no session \"s999\"\n");
}

TEST_F(OpsE2E, ClientDiagnosticsAndDiagCommand) {
  std::string id = createShell();
  ASSERT_FALSE(id.empty());
  // The client claims 120 columns for a session created with 100, which is the mismatch the diag
  // command must report below. No source is given; the report is then expected under "web".
  auto r = call("POST", "/api/diag", R"({"data":{"sid":")" + id + R"(","cols":120,"rows":30}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  // Valid JSON, but source is a number; the wrong type is refused just like broken syntax.
  r = call("POST", "/api/diag", R"({"source":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "bad json\n");

  r = call("GET", "/api/diag");
  ASSERT_TRUE(r);
  json doc = json::parse(r->body);
  ASSERT_TRUE(doc["clients"].contains("web"));
  ASSERT_EQ(doc["sessions"].size(), 1u);
  // Still the session's own width: a client's report of 120 does not resize it.
  EXPECT_EQ(doc["sessions"][0]["cols"], 100);
  // -1 marks a session that has had no input.
  EXPECT_EQ(doc["sessions"][0]["inputAgeMs"], -1);

  auto [code, out] = run({"diag"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("=== AGENT (PTY truth) ===\n  " + id), std::string::npos) << out;
  EXPECT_NE(out.find("** GRID MISMATCH: agent 100x30 vs client 120x30"), std::string::npos) << out;
}

TEST_F(OpsE2E, StatusAndBundle) {
  auto [code, out] = run({"status", "--json"});
  EXPECT_EQ(code, 0);
  json st = json::parse(out);
  EXPECT_EQ(st["schema"], 1);
  EXPECT_EQ(st["paired"], false);

  std::string zip = dir_.path() + "/b.zip";
  std::tie(code, out) = run({"logs", "bundle", "--redact", "--out", zip});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("redacted support bundle: " + zip + " ("), std::string::npos) << out;
  // Checks that the archive is sound; otherwise the search below would also find nothing in a
  // broken file and pass.
  EXPECT_EQ(std::system(("unzip -tq '" + zip + "' >/dev/null 2>&1").c_str()), 0);
  // The pipeline's status is grep's, so a non-zero value means the owner token is not in the
  // unpacked contents.
  EXPECT_NE(std::system(("unzip -p '" + zip + "' | grep -q owner-secret").c_str()), 0);
  // The same path again, now in the --out= form: the existing bundle must not be replaced.
  std::tie(code, out) = run({"logs", "bundle", "--redact", "--out=" + zip});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("logs bundle: refusing to overwrite support bundle: "), std::string::npos) << out;
  std::tie(code, out) = run({"logs", "bundle"});
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("unredacted support bundles are intentionally unsupported"), std::string::npos);

  // A lone comma yields empty entries, which do not count as endpoints.
  std::tie(code, out) = run({"probe", "relay"}, {"TARVIK_RELAY_URLS=,"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out, "probe: no relay endpoints configured\n");
  // Nothing serves at the channel's addresses here: unhealthy, exit 1. A
  // host without an overlay address has no mesh node to run: "not
  // configured", which is no failure.
  std::tie(code, out) = run({"doctor", "--json"});
  json doc = json::parse(out);
  // Health depends on the machine running the test, so the exit status is compared with the
  // report's own verdict instead of a fixed value.
  EXPECT_EQ(code, doc["healthy"] == true ? 0 : 1) << out;
  for (const auto& c : doc["checks"])
    if (c["name"] == "mesh_guard" && doc["status"]["services"]["mesh_guard"]["up"] == false) {
      EXPECT_EQ(c["status"], "not configured") << out;
    }
  // Collected over all checks, so the test depends on neither their order nor their number, and a
  // missing check fails it.
  bool diagPass = false;
  for (const auto& c : doc["checks"]) diagPass = diagPass || (c["name"] == "client_diag" && c["status"] == "pass");
  EXPECT_TRUE(diagPass) << out;
  EXPECT_TRUE(doc["client_diagnostics"].contains("sessions"));
  std::tie(code, out) = run({"doctor"}, {"QUORVEL_BETA_HOOK_URL=http://127.0.0.1:1"});
  // The text form follows the same rule as the JSON form: 0 when healthy, 1 otherwise.
  EXPECT_EQ(code, out.find("healthy=true") != std::string::npos ? 0 : 1) << out;
  EXPECT_NE(out.find("Tarvik doctor: healthy="), std::string::npos) << out;
  // Nothing is expected to answer on port 1, and an unreachable host is a warning for this check,
  // not a failure.
  EXPECT_NE(out.find("  WARN           client_diag          GET http://127.0.0.1:1"), std::string::npos) << out;
  // Unhealthy for certain, whatever serves on this machine: a guard address
  // off the channel's port is a failed check, and both forms exit 1.
  std::tie(code, out) = run({"doctor", "--json"}, {"QUORVEL_BETA_MESH_GUARD=127.0.0.1:1"});
  doc = json::parse(out);
  EXPECT_EQ(doc["healthy"], false) << out;
  EXPECT_EQ(code, 1) << out;
  bool guardFails = false;
  for (const auto& c : doc["checks"])
    guardFails = guardFails || (c["name"] == "channel:QUORVEL_BETA_MESH_GUARD" && c["status"] == "fail");
  EXPECT_TRUE(guardFails) << out;
  std::tie(code, out) = run({"doctor"}, {"QUORVEL_BETA_MESH_GUARD=127.0.0.1:1"});
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Tarvik doctor: healthy=false "), std::string::npos) << out;

  std::tie(code, out) = run({"probe", "providers", "--json"});
  EXPECT_EQ(code, 0) << out;
  json providers = json::parse(out);
  EXPECT_EQ(providers["ok"], true);
  // Looks for one known provider by id, so adding others does not break the test.
  bool claude = false;
  for (const auto& p : providers["providers"]) claude = claude || p["id"] == "claude-code";
  EXPECT_TRUE(claude) << out;

  std::tie(code, out) = run({"test"});
  EXPECT_EQ(code, 2);
}

}  // namespace
