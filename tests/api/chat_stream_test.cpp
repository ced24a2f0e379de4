// "/api/chat/stream" over a loopback server: the refusals before the
// upgrade, the ready frame, hints after appends, and two clients on one
// session, one of which never reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../identity/access_fixture.hpp"
#include "api/attach/challenge.hpp"
#include "api/chat/chat_routes.hpp"
#include "chat/tail_watcher.hpp"
#include "chat/transcript_fixture.hpp"
#include "net/mux.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using identity_test::kOwner;
namespace fs = std::filesystem;

namespace {

// The handler runs behind a real loopback server, because a websocket upgrade needs a live
// connection, while refused() calls the same handler directly. Both routes share one manager and
// one ChatTails, so a test can read subscriber counts from `tails` that its own clients caused.
class ChatStream : public identity_test::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    api::resetChallengesForTest();
    setEnv("HOME", dir.path());
    setEnv("XDG_STATE_HOME", dir.file("xdg"));
    setEnv("QUORVEL_BETA_WS_INSECURE", std::nullopt);
    setEnv("QUORVEL_BETA_WS_ORIGINS", std::nullopt);
    tails = std::make_unique<chat::ChatTails>(chat::ChatTailTiming{10ms, 120s});
    m = session::NewManager();
    net::Mux mux;
    // The lambda reads `m` and `tails` through `this` on each request, so both must outlive the
    // server.
    mux.handle("/api/chat/stream", identity::withStores(stores, [this](net::ResponseWriter& w, net::Request& r) {
                 api::handleChatStreamWith(*m, w, r, *tails);
               }));
    // Port 0 lets the system pick a free port, so parallel runs do not collide; open() asks the
    // server for the address it got.
    auto s = net::Server::start("127.0.0.1:0", mux.handler());
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  // The order matters: clients go first, then the server stops, and after that the tails and the
  // manager the handlers refer to are destroyed.
  void TearDown() override {
    conns.clear();
    if (server) server->stop();
    server.reset();
    tails.reset();  // ends the watchers left behind
    m.reset();
    AccessFixture::TearDown();
  }

  // The record is filled in before adopt(), so the manager does not list a half-described session.
  // An empty `transcript` leaves the path empty, which the 503 cases rely on.
  session::SessionPtr add(const std::string& id, const std::string& harness, const std::string& provider,
                          const std::string& transcript) {
    auto s = std::make_shared<session::Session>(sesstest::bornAt(util::now()));
    s->ID = id;
    s->Shell = "bash";
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = harness;
      rec.provider = provider;
      rec.workspace = dir.path();
      rec.transcriptPath = transcript;
    });
    EXPECT_TRUE(m->adopt(s));
    return s;
  }
  // Prompts run from "p0", one per line, so `lines` is also the line count that later hints
  // continue from.
  std::string transcript(int lines) {
    std::string d = dir.file(".claude/projects/proj");
    fs::create_directories(d);
    std::string path = d + "/t.jsonl";
    std::vector<std::string> v;
    for (int i = 0; i < lines; ++i) v.push_back(chatfx::claudeUser("p" + std::to_string(i)));
    chatfx::writeLines(path, v);
    return path;
  }

  // The token travels as a websocket subprotocol instead of a bearer header. A failed dial gives
  // null after recording the failure, so callers assert on the result. `conns` keeps the
  // connection alive until TearDown, even if the test drops its own pointer.
  std::shared_ptr<net::WsConn> open(const std::string& query,
                                    std::vector<std::string> protos = {std::string("quorvel-token.") + kOwner}) {
    net::WsDialOptions o;
    o.subprotocols = std::move(protos);
    auto c = net::wsDial("ws://" + server->addr() + "/api/chat/stream?" + query, o);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return nullptr;
    conns.push_back(*c);
    return *c;
  }
  // A timeout or a closed connection gives a null value, and unparsable text a discarded one
  // instead of an exception. Callers therefore check is_object() where a missing frame is
  // possible.
  static json next(net::WsConn& c, std::chrono::milliseconds wait = 5s) {
    auto msg = c.read(wait);
    if (!msg) return json();
    EXPECT_FALSE(msg->binary);
    return json::parse(msg->data, nullptr, false);
  }
  // A recorder takes the place of a connection, so this suits requests that are turned down before
  // the upgrade. The token goes in as a bearer here.
  net::ResponseRecorder refused(const std::string& query, const std::string& bearer = kOwner) {
    net::ResponseRecorder w;
    auto r = req("GET", "/api/chat/stream?" + query, bearer);
    api::handleChatStreamWith(*m, w, r, *tails);
    return w;
  }

  std::unique_ptr<chat::ChatTails> tails;
  std::shared_ptr<session::Manager> m;
  std::unique_ptr<net::Server> server;
  std::vector<std::shared_ptr<net::WsConn>> conns;
};

}  // namespace

TEST_F(ChatStream, RefusalsBeforeTheUpgrade) {
  add("s1", "claude-code", "claude", transcript(2));
  add("h1", "hermes", "hermes", "");
  add("c1", "codex", "openai", "");
  auto [devID, devTok] = addDevice("keyed");
  identity_test::Ed25519Key key;
  // With a public key on record, the device's bare token no longer suffices: it is answered with
  // "ticket required" instead of plain "unauthorized".
  ASSERT_TRUE(store->SetPubKey(devID, key.publicB64()).set);
  struct {
    std::string query, token;
    int code;
    std::string body;
  } cases[] = {
      {"id=s1", "", 401, "unauthorized\n"},
      {"id=s1", "wrong", 401, "unauthorized\n"},
      {"id=s1", devTok, 401, "ticket required\n"},
      {"id=%20%20", kOwner, 400, "missing id\n"},
      {"id=nope", kOwner, 404, "no such session\n"},
      {"id=h1", kOwner, 503, "transcript not ready\n"},
      {"id=c1", kOwner, 503, "transcript not ready\n"},
  };
  // The blank id "%20%20" trims to nothing and counts as missing. The hermes and codex sessions
  // exist but have no transcript path, which gives 503 and not 404, so a client can tell "try
  // later" from "gone".
  for (const auto& c : cases) {
    auto w = refused(c.query, c.token);
    EXPECT_EQ(w.code(), c.code) << c.query << " " << c.token;
    EXPECT_EQ(w.body(), c.body) << c.query << " " << c.token;
  }
}

TEST_F(ChatStream, ReadyFirstThenAHintPerCompletedLine) {
  std::string path = transcript(2);
  add("s1", "claude-code", "claude", path);
  // The encoded spaces around the id must be trimmed: the ready frame below names the session
  // "s1".
  auto c = open("id=%20s1%20");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->subprotocol(), std::string("quorvel-token.") + kOwner);
  json ready = next(*c);
  EXPECT_EQ(ready, (json{{"type", "ready"}, {"session_id", "s1"}}));

  chatfx::appendText(path, R"({"type":"user",)");
  EXPECT_FALSE(c->read(150ms)) << "half a line gives no hint";
  // This ends the half line begun above, so the count goes from 2 to 3 with a single hint.
  chatfx::appendText(path, R"("message":{}})"
                           "\n");
  json h = next(*c);
  ASSERT_TRUE(h.is_object());
  EXPECT_EQ(h["type"], "hint");
  EXPECT_EQ(h["session_id"], "s1");
  EXPECT_EQ(h["lines"], 3);
  EXPECT_EQ(h["reset"], false);
  EXPECT_TRUE(h["at"].is_string());
  EXPECT_FALSE(c->read(150ms)) << "one hint only";

  // Rewritten in place with the same size and line count: the client must
  // reload all the same.
  std::string body;
  {
    std::ifstream f(path, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(f), {});
  }
  // This swaps bytes one for one, so the size stays the same. It also hits the p in keys such as
  // "type", which does no harm because hints count lines, and there are still 3.
  std::replace(body.begin(), body.end(), 'p', 'q');
  // The pause sets the rewrite's modification time apart from that of the append, as neither size
  // nor line count will differ.
  std::this_thread::sleep_for(20ms);
  {
    // Opening for both reading and writing keeps the old content in place. Opening for writing
    // alone would empty the file first, and the watcher could then see a shrunken file instead of
    // an equal-sized rewrite.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.write(body.data(), std::streamsize(body.size()));
  }
  h = next(*c);
  EXPECT_EQ(h["reset"], true);
  EXPECT_EQ(h["lines"], 3);

  // The client leaving ends its subscription.
  c->close();
  // The server notices the close on its own threads, so the count is polled for up to 500 × 2 ms,
  // about one second.
  for (int i = 0; i < 500 && tails->subscribers("s1") != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(tails->subscribers("s1"), 0);
}

TEST_F(ChatStream, TwoClientsShareAWatcherAndAStalledOneSlowsNobody) {
  std::string path = transcript(1);
  add("s1", "claude-code", "claude", path);
  auto reader = open("id=s1");
  auto stalled = open("id=s1");
  ASSERT_TRUE(reader && stalled);
  EXPECT_EQ(next(*reader)["type"], "ready");
  EXPECT_EQ(next(*stalled)["type"], "ready");
  EXPECT_EQ(tails->subscribers("s1"), 2);
  // The stalled client never reads again; the other still gets every hint
  // of a change, each well within the wait.
  for (int i = 2; i <= 12; ++i) {
    // The next line is appended after the hint for the last one was read, so two appends cannot
    // merge into one hint and `lines` equals `i`.
    chatfx::appendText(path, chatfx::claudeUser("x") + "\n");
    json h = next(*reader, 3s);
    ASSERT_TRUE(h.is_object()) << i;
    EXPECT_EQ(h["lines"], i);
  }
  // Leaving frames unread is no reason to be disconnected: after eleven unread hints the
  // connection is still open.
  EXPECT_FALSE(stalled->closed());
}
