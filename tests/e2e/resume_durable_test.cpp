// A Claude Code session of the durable host comes back into the same
// conversation: the host stores "claude --resume <uuid>" at shutdown, and
// the next host types it when it revives the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace roles_e2e;
namespace fs = std::filesystem;

class ResumeDurableE2E : public FrontEndTest {
 protected:
  util::Result<net::ClientResponse> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    return ownerCall(host_, method, path, body);
  }
  bool healthy() {
    auto r = net::httpGet("http://" + host_ + "/health", std::chrono::seconds(2));
    return r && r->status == 200;
  }
  std::string claudeLog() { return util::readFile(dir_.path() + "/log/claude.log").value_or(""); }
  // Gives an empty string for a failed request, so waits can poll it without handling errors.
  std::string preview(const std::string& id) {
    auto r = call("GET", "/api/sessions/preview?id=" + id);
    return r && r->status == 200 ? json::parse(r->body).value("preview", "") : "";
  }
  std::unique_ptr<Child> host(const std::string& outName) {
    std::string bin = dir_.path() + "/bin";
    // The test's bin folder leads the PATH, so "claude" resolves to the fixture before any
    // installed one. Each life writes its own output file.
    return std::make_unique<Child>(std::vector<std::string>{"sessiond", "--addr", host_},
                                   env({"PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                        "FAKECLI_LOG=" + dir_.path() + "/log", "SHELL=/bin/bash", "PS1=$ "}),
                                   dir_.path() + "/" + outName);
  }
};

TEST_F(ResumeDurableE2E, ClaudeSessionIsRevivedIntoItsConversation) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string ws = dir_.path() + "/app";
  fs::create_directories(ws);
  fs::create_directories(dir_.path() + "/bin");
  fs::create_directories(dir_.path() + "/log");
  std::string kit = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/fakecli";
  fs::create_symlink(kit + "/claude", dir_.path() + "/bin/claude");
  fs::create_symlink(kit + "/fakecli.sh", dir_.path() + "/bin/fakecli.sh");
  // The folder name is the workspace path with each character that is not a letter or digit turned
  // into '-': /tmp/x/app gives -tmp-x-app.
  std::string project = ws;
  for (char& c : project)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  std::string convo = dir_.path() + "/.claude/projects/" + project + "/" + uuid + ".jsonl";

  auto h = host("host1.out");
  ASSERT_TRUE(waitFor([&] { return healthy(); }));
  auto r = call("POST", "/api/sessions",
                json{{"Shell", "cmd"}, {"Cwd", ws}, {"Run", "claude"}, {"harness_id", "claude-code"}}.dump());
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error());
  std::string id = json::parse(r->body).value("id", "");
  ASSERT_TRUE(call("POST", "/api/sessions/send?id=" + id, R"({"Text":"claude","Enter":true})"));
  // Waits for the greeting before sending the prompt, which could otherwise reach the shell
  // instead of the program.
  ASSERT_TRUE(waitFor([&] { return preview(id).find("Welcome to Claude Code") != std::string::npos; })) << preview(id);
  ASSERT_TRUE(call("POST", "/api/sessions/send?id=" + id, R"({"Text":"first-life","Enter":true})"));
  ASSERT_TRUE(waitFor([&] { return preview(id).find("got: first-life") != std::string::npos; })) << preview(id);
  // The conversation begins with the first prompt, after the session did:
  // the one conversation of the folder is this session's.
  fs::create_directories(fs::path(convo).parent_path());
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // host is told to stop.
  std::ofstream(convo) << "{\"type\":\"user\",\"timestamp\":\"" << util::rfc3339Nano(util::now()) << "\"}\n";

  h->kill(SIGTERM);
  // The session file is read only after the host has exited, since shutdown is when the resume
  // command is stored.
  ASSERT_TRUE(h->wait(std::chrono::seconds(15)));
  auto data = util::readFile(dir_.path() + "/state/tarvik/sessions/" + id + ".json");
  ASSERT_TRUE(data);
  EXPECT_EQ(json::parse(*data).value("run", ""), "claude --resume " + uuid);

  // The new child is constructed before the old object is released; this works because the first
  // process has already exited.
  h = host("host2.out");
  ASSERT_TRUE(waitFor([&] { return healthy(); }));
  // The first life ran claude without arguments, so "--resume" with this id in the log can come
  // only from the revived session.
  ASSERT_TRUE(
      waitFor([&] { return claudeLog().find("--resume " + uuid) != std::string::npos; }, std::chrono::seconds(40)))
      << claudeLog();
  h->kill(SIGTERM);
  h->wait(std::chrono::seconds(15));
}

}  // namespace
