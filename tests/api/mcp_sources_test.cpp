// The MCP session sources: the manager's own sessions (typed input, the
// send limit, archived sessions) and the durable host over loopback (line
// cap, refused tokens, long error bodies).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/mcp/mcp_sources.hpp"
#include "identity/audit.hpp"
#include "identity/stores.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/env.hpp"
#include "util/eventually.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;

// Exercises two sources that answer the same List, Preview and Send calls, each driven directly
// with a prepared POST request. managerMCPSource works on a real session manager whose console is
// swapped for a shell that copies its input to a file, so the bytes that reached the console can
// be counted. loopbackMCPSource talks to an in-process HTTP server that keeps the last query and
// the last send body for comparison. The fixture redirects the environment before it builds the
// stores and the manager, and takes everything down with the directory last.
class ManagerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mcp-src-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in tmpl's own buffer, so the template
    // has to be a mutable string rather than a literal.
    dir_ = ::mkdtemp(tmpl.data());
    for (auto [k, v] : {std::pair{"HOME", dir_},
                        {"XDG_STATE_HOME", dir_ + "/state"},
                        {"QUORVEL_BETA_STATE", dir_ + "/sessions"},
                        {"QUORVEL_BETA_AUDIT", dir_ + "/audit.json"}})
      ov_.push_back(std::make_unique<env::ScopedOverride>(k, v));
    stores_ = identity::makeStores(dir_ + "/devices.json", dir_ + "/audit.json");
    m_ = session::NewManager();
    // The console stores every byte typed into it, unchanged.
    std::string sink = dir_ + "/typed";
    // sink is captured by value because the manager calls this lambda long after SetUp has
    // returned.
    m_->startConsole = [sink](const std::vector<std::string>&, const std::string& dir, int c, int r,
                              const std::vector<std::string>& env) {
      // The marker is printed after stty, so once it shows up in the output, raw mode is on. exec
      // puts cat in the shell's place, leaving one process to read the terminal.
      return platform::Pty::start({"sh", "-c", "stty raw -echo; printf console-ready; exec cat > " + sink}, dir, c, r,
                                  env);
    };
  }
  void TearDown() override {
    // Sessions are closed while the manager still exists, and the directory is removed at the end
    // because the console's cat has its output file there.
    for (const auto& s : m_->List()) s->Close();
    m_.reset();
    stores_.reset();
    ov_.clear();
    std::filesystem::remove_all(dir_);
  }
  // A file that cannot be read counts as zero bytes, so polling may begin before the shell has
  // created it.
  size_t typedBytes() { return util::readFile(dir_ + "/typed").value_or("").size(); }

  std::string dir_;
  std::vector<std::unique_ptr<env::ScopedOverride>> ov_;
  std::shared_ptr<session::Manager> m_;
  identity::StoresPtr stores_;  // the registry and audit log in dir_, on every request
};

TEST_F(ManagerSourceTest, SendLimitArchivedAndPaddedIds) {
  auto s = m_->Create("bash", "t", dir_, "", 80, 24);
  ASSERT_TRUE(s) << s.error();
  std::string id = (*s)->ID;
  managerMCPSource src(m_.get());
  auto r = net::makeRequest("POST", "/mcp");
  identity::attachStores(r, stores_);
  // Typed before the console is raw, the text would meet the line limit.
  ASSERT_TRUE(eventually([&] { return (*s)->ringTail(4096).find("console-ready") != std::string::npos; }));

  // One byte over the limit refuses the whole text. It goes first so that any part that leaked
  // through would push up the byte count checked below.
  EXPECT_FALSE(src.Send(r, id, std::string(kMCPSendMaxBytes + 1, 'y'), false));
  ASSERT_TRUE(src.Send(r, " " + id + " ", std::string(kMCPSendMaxBytes, 'x'), false));
  EXPECT_TRUE(eventually([&] { return typedBytes() >= kMCPSendMaxBytes; })) << typedBytes();
  // The wait above ends as soon as enough bytes are there. The pause gives surplus bytes time to
  // arrive, so the equality below can catch them.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(typedBytes(), kMCPSendMaxBytes) << "the refused text was not typed";
  auto entries = stores_->audit->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "mcp.session.send");

  EXPECT_TRUE(src.Preview(r, " " + id + " ", 10));
  EXPECT_FALSE(src.Preview(r, "nope", 10));

  // An archived session put in by hand under a fixed id: it can be listed and previewed, but a
  // send is refused and leaves it archived.
  auto old = std::make_shared<session::Session>(sesstest::archivedStart());
  old->ID = "s3";
  old->record().update([&](session::RunInfo& rec) { rec.title = "old"; });
  ASSERT_TRUE(m_->adopt(old));
  EXPECT_FALSE(src.Send(r, "s3", "hi", true));
  EXPECT_TRUE(old->Archived()) << "not revived";
  EXPECT_TRUE(src.Preview(r, " s3 ", 40));

  auto list = src.List(r);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& v : *list)
    if (v.session_id == "s3") { EXPECT_TRUE(v.archived && v.closed && v.title == "old"); }
}

// A durable host that accepts one token and previews 24 lines.
struct FakeHost {
  std::unique_ptr<net::Server> server;
  std::string lastSendBody, lastQuery;
  bool fail500 = false;
  FakeHost() {
    auto s = net::Server::start("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
      // The token is checked before fail500, so a wrong token gets 401 even while the host is set
      // to fail.
      if (r.headers.get("Authorization") != "Bearer good") return net::httpError(w, "unauthorized", 401);
      if (fail500) return net::httpError(w, std::string(5000, 'e'), 500);
      lastQuery = r.rawQuery;
      if (r.path == "/api/sessions") {
        w.write(
            R"({"sessions":[{"id":"a","title":"A","provider":"codex","workspace":"/x","closed":false,"archived":false,"pid":3}]})");
      } else if (r.path == "/api/sessions/preview") {
        std::string p;
        // Newlines go between the numbers and not after the last, so splitting the text gives
        // exactly 24 parts.
        for (int i = 1; i <= 24; ++i) p += (i > 1 ? "\n" : "") + std::to_string(i);
        w.write(util::jsonEncode(json{{"id", r.query("id")}, {"preview", p}}));
      } else if (r.path == "/api/sessions/send") {
        lastSendBody = r.readBody(1 << 20).value_or("");
        w.write("{}");
      }
    });
    // A fatal assertion returns from its function, which gtest cannot do in a constructor, hence
    // EXPECT.
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
};

TEST(LoopbackSource, ForwardsWithTheCallersToken) {
  FakeHost h;
  loopbackMCPSource src(h.server->addr());
  auto r = net::makeRequest("POST", "/mcp");
  r.headers.set("Authorization", "Bearer good");
  auto list = src.List(r);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].provider, "codex");

  auto p = src.Preview(r, " a b ", 100);
  ASSERT_TRUE(p);
  EXPECT_EQ(util::split(*p, "\n").size(), 24u);
  // The outer spaces are trimmed, the inner one is encoded as a plus, and the line count is not
  // sent. The source cuts the text itself: 3 of 24 lines leaves 22, 23 and 24.
  EXPECT_EQ(h.lastQuery, "id=a+b");
  p = src.Preview(r, "a", 3);
  EXPECT_EQ(*p, "22\n23\n24");

  EXPECT_FALSE(src.Send(r, "a", std::string(kMCPSendMaxBytes + 1, 'x'), true));
  ASSERT_TRUE(src.Send(r, "a", "hello", true));
  EXPECT_EQ(json::parse(h.lastSendBody), (json{{"Text", "hello"}, {"Enter", true}}));

  h.fail500 = true;
  auto bad = src.List(r);
  ASSERT_FALSE(bad);
  // The host's 5000-byte error body is cut to its first 2048 bytes.
  EXPECT_EQ(bad.error(), "session host returned 500: " + std::string(2048, 'e'));

  auto other = net::makeRequest("POST", "/mcp");
  other.headers.set("Authorization", "Bearer wrong");
  EXPECT_FALSE(src.List(other));
  h.server->stop();
}

}  // namespace
}  // namespace api
