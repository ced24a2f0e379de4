// Hermes conversations in the chat view: the export's conversion, its cache
// and the chat view's waiting rules, with a stand-in "hermes" script that
// copies a prepared export into the file it is given (and prints $HERMES_LIST
// as its session list). With $HERMES_EXPORT_GATE set, an export runs until
// that file exists.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/chat/chat_routes.hpp"
#include "chat/hermes_export.hpp"
#include "chat/hermes_session.hpp"
#include "fixtures/fakecli.hpp"
#include "net/net_test_util.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"
#include "net/worker_pool.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/clock.hpp"
#include "util/eventually.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> roleSeqs(const std::vector<chat::chatTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.role + ":" + std::to_string(t.seq));
  return out;
}

TEST(HermesExport, ConvertsMessagesIntoTurns) {
  // The messages are irregular on purpose: an id that isn't a number, a capitalised role, an empty
  // tool name, a text where a flag belongs, tool calls given as JSON text, and a zero timestamp.
  // None of them may fail the conversion.
  json exported = {
      {"title", " Fix the build "},
      {"model", "m1"},
      {"messages",
       json::array({{{"id", "not-a-number"}, {"role", "User"}, {"content", "hi"}, {"timestamp", 1700000000.25}},
                    {{"role", "assistant"}, {"content", "thinking done"}, {"reasoning", "let me see"}},
                    {{"role", "tool"}, {"tool_name", ""}, {"content", "out"}, {"active", "yes"}},
                    {{"role", "assistant"},
                     {"content", "calling"},
                     {"tool_calls", R"([{"name":"x","function":{"name":"terminal"}}])"}},
                    {{"role", "assistant"}, {"content", "done"}, {"timestamp", 0}}})}};
  // Only the first line is the export. The broken text after it would cause a parse error if it
  // were read.
  auto r = chat::hermesTurns(exported.dump() + "\n{ignored");
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.title, "Fix the build");
  EXPECT_EQ(r.model, "m1");
  // The number is the message's position. Message 2 yields two turns with the same number, its
  // reasoning before its text. Message 4 yields no turn of its own: its tool call is folded into
  // the tool turn before it.
  EXPECT_EQ(roleSeqs(r.turns),
            (std::vector<std::string>{"user:1", "reasoning:2", "assistant:2", "tool:3", "assistant:5"}));
  EXPECT_EQ(r.turns[0].ts, "2023-11-14T22:13:20.25Z");
  // The run is 2 because message 3 and the call in message 4 are counted together. Message 3 had
  // an empty tool name, so the name comes from that call.
  EXPECT_EQ(r.turns[3].toolRun, 2);
  EXPECT_EQ(r.turns[3].tool, "terminal");
  // A zero timestamp counts as no time, not as 1970.
  EXPECT_EQ(r.turns[4].ts, "");
  EXPECT_FALSE(chat::hermesTurns("not json").err.empty());
  EXPECT_FALSE(chat::hermesTurns(R"({"messages":[{"role":5}]})").err.empty());

  // Empty text, null, an empty list and an empty string all mean no calls. The name inside
  // "function" wins over the outer one, and a list wrapped once more as a JSON string is
  // unwrapped. An empty object counts as a call although it has no name.
  struct {
    std::string raw, name;
    bool has;
  } calls[] = {{"", "", false},
               {"null", "", false},
               {"[]", "", false},
               {"\"\"", "", false},
               {R"([{"name":"a","function":{"name":"b"}}])", "b", true},
               {R"([{"name":"a"}])", "a", true},
               {json(R"([{"function":{"name":"c"}}])").dump(), "c", true},
               {"{}", "", true}};
  for (const auto& c : calls) {
    EXPECT_EQ(chat::hermesToolCallName(c.raw), c.name) << c.raw;
    EXPECT_EQ(chat::hasToolCalls(c.raw), c.has) << c.raw;
  }
}

TEST(HermesExport, PagesNeverSplitAMessage) {
  std::vector<chat::chatTurn> turns;
  for (int64_t s : {1, 2, 2, 3, 3, 5}) {
    chat::chatTurn t;
    t.seq = s;
    turns.push_back(t);
  }
  // After seq 1 the turns left are 2, 2, 3, 3, 5. A limit of 2 ends neatly after both 2s. A limit
  // of 3 would cut message 3 in half, so the page grows to four turns; the next page asks for
  // turns after 3, and the second half would be lost.
  auto page = chat::hermesPage(turns, 1, 2);
  EXPECT_EQ(page.size(), 2u);
  page = chat::hermesPage(turns, 1, 3);
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page.back().seq, 3);
  EXPECT_EQ(chat::hermesPage(turns, 3, 0).size(), 1u);
}

TEST(HermesSession, IDFromTheRunLine) {
  auto s = std::make_shared<session::Session>();
  s->record().update([&](session::RunInfo& rec) { rec.run = "hermes -R 20250101_120000_abcd"; });
  EXPECT_EQ(chat::hermesChatSessionID(s), "20250101_120000_abcd");
  // "latest" isn't a conversation id, so the run line gives nothing here. The id set on the watch
  // below is then used, with its spaces trimmed.
  s->record().update([&](session::RunInfo& rec) { rec.run = "hermes --resume latest"; });
  EXPECT_EQ(chat::hermesChatSessionID(s), "");
  s->harnessWatch().setHermesSessionId(" 20250101_120000_ffff ");
  EXPECT_EQ(chat::hermesChatSessionID(s), "20250101_120000_ffff");
  // The name is compared without regard to case or outer spaces, but it must match whole:
  // "hermes-x" is not hermes.
  EXPECT_TRUE(chat::isHermesSession("", " HERMES "));
  EXPECT_FALSE(chat::isHermesSession("hermes-x", ""));
}

// Gives each test a manager with one hermes session, "h1", and the script it will run. The members
// must stay in this order, since both paths are built from tools.
class HermesView : public ::testing::Test {
 protected:
  fakecli::FakeTools tools;
  session::ManagerPtr m = session::NewManager();
  std::string exportFile = tools.root() + "/export.jsonl";
  std::string calls = tools.root() + "/calls";

  void SetUp() override {
    chat::hermesCacheClearForTest();
    std::string script = tools.bin() + "/hermes";
    // The session list is answered before the log line, so the log holds exports only. The line is
    // written before the sleep and the gate, which lets a test see that an export has begun. The
    // copy comes last: it takes the file as it is when the gate opens, and its exit status is the
    // script's.
    std::ofstream(script)
        << "#!/bin/bash\n"
           "if [ \"$1 $2\" = 'sessions list' ]; then printf '%s\\n' \"$HERMES_LIST\"; exit 0; fi\n"
           "echo \"$NO_COLOR $PYTHONIOENCODING $*\" >> '" +
               calls +
               "'\n"
               "sleep \"${HERMES_EXPORT_SLEEP:-0}\"\n"
               "while [ -n \"$HERMES_EXPORT_GATE\" ] && [ ! -e \"$HERMES_EXPORT_GATE\" ]; do sleep 0.02; done\n"
               "cp '" +
               exportFile + "' \"${@: -1}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    writeExport(40);
    auto s = std::make_shared<session::Session>(sesstest::bornAt(util::now()));
    s->ID = "h1";
    s->record().update([&](session::RunInfo& rec) {
      rec.harnessId = "hermes";
      rec.provider = "hermes";
    });
    // With the id known from the start, the view needs no search of the session list. The
    // discovery test clears it again.
    s->harnessWatch().setHermesSessionId("20250101_120000_abcd");
    ASSERT_TRUE(m->adopt(s));
  }
  void TearDown() override { chat::hermesCacheClearForTest(); }
  // Odd messages are the user's and even ones the assistant's. They carry no id, so message n gets
  // seq n. Writing again replaces the whole file, and the view shows the change only after another
  // export.
  void writeExport(int n) {
    json msgs = json::array();
    for (int i = 1; i <= n; ++i)
      msgs.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
    std::ofstream(exportFile) << json{{"title", "Exported"}, {"messages", msgs}}.dump() << "\n";
  }
  // One line is one export started, finished or not. Before the first export the log doesn't
  // exist, and the count is 0.
  int exports() {
    std::ifstream f(calls);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) ++n;
    return n;
  }
  // Read by the server's worker while the test changes it between requests.
  std::atomic<std::chrono::milliseconds> hermesWait{api::kChatHermesWait};
  // The query is added after the id, so it must be empty or start with "&". Pending and failed
  // views also answer 200; the difference is in the body's "reason".
  json view(const std::string& q) {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/chat?id=h1" + q);
    api::handleChatViewWith(*m, w, r, hermesWait);
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body());
  }
};

TEST_F(HermesView, TailAfterAndCache) {
  // The clock stands still, so however slow the machine, every view after the
  // first one finds the export fresh.
  util::FakeClock clock;
  util::ScopedClock use(clock);
  writeExport(600);
  // A tail is capped at 500 turns, so 600 messages give seq 101 to 600.
  auto v = view("&tail=9999");
  ASSERT_EQ(v["ready"], true) << v.dump();
  EXPECT_EQ(v["turns"].size(), 500u);
  EXPECT_EQ(v["turns"][0]["seq"], 101);
  EXPECT_EQ(v["stream"], false);
  EXPECT_EQ(v["session"]["title"], "Exported");
  v = view("&tail=5");
  EXPECT_EQ(v["turns"].size(), 5u);
  EXPECT_EQ(v["turns"][0]["seq"], 596);
  EXPECT_EQ(v["cursor"], 600);
  // When both are given, "after" decides and "tail" is ignored: the page starts at 11 and ends at
  // 13, with more to follow.
  v = view("&tail=5&after=10&limit=3");
  EXPECT_EQ(v["turns"][0]["seq"], 11);
  EXPECT_EQ(v["turns"].size(), 3u);
  EXPECT_EQ(v["has_more"], true);
  EXPECT_EQ(exports(), 1);  // the rest came from the cache
  std::ifstream f(calls);
  std::string line;
  std::getline(f, line);
  // Finding the prefix at position 0 means the line starts with it. The leading "1 utf-8" is the
  // two environment variables the script logs before its arguments.
  EXPECT_EQ(line.rfind("1 utf-8 sessions export --format jsonl --session-id 20250101_120000_abcd " +
                           util::baseStateDir() + "/chat-cache/hermes-export-",
                       0),
            0u)
      << line;
  // The temporary export file is gone.
  for (auto& e : fs::directory_iterator(util::baseStateDir() + "/chat-cache")) ADD_FAILURE() << e.path();
}

TEST_F(HermesView, SlowExportAnswersPendingThenFromTheCache) {
  util::FakeClock clock;  // the finished export stays fresh
  util::ScopedClock use(clock);
  const std::string hid = "20250101_120000_abcd";
  std::string gate = tools.root() + "/export-may-end";
  tools.set("HERMES_EXPORT_GATE", gate);
  hermesWait = std::chrono::milliseconds(300);
  auto v = view("&tail=50");
  EXPECT_EQ(v["reason"], "hermes_export_slow");
  // The worker is counted until its export ends, not until its request is answered.
  EXPECT_EQ(api::hermesViewWorkers(hid), 1);  // its export goes on
  // Two more requests while the export runs: one waits, the next is turned
  // away and leaves no worker behind.
  std::thread waiting([&] { view("&tail=50"); });
  EXPECT_TRUE(eventually([&] { return api::hermesViewWorkers(hid) == 2; }));
  EXPECT_EQ(view("&tail=50")["reason"], "hermes_export_slow");
  EXPECT_EQ(api::hermesViewWorkers(hid), 2);
  // This creates the empty gate file and closes it at once. The braces matter: with parentheses
  // the line would declare a new variable named gate.
  std::ofstream{gate};
  waiting.join();
  // Once the export is done, the view comes from the cache, and no other
  // export ran.
  EXPECT_TRUE(eventually([&] { return api::hermesViewWorkers(hid) == 0; }));
  v = view("&tail=50");
  EXPECT_EQ(v["ready"], true) << v.dump();
  EXPECT_EQ(exports(), 1);
}

// A stale export is served at once while one refresh runs behind it; the
// refresh is started on a request's thread and ends on its own.
TEST_F(HermesView, StaleTurnsAreServedWhileOneRefreshRuns) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  EXPECT_EQ(view("")["turns"].size(), 40u);
  // The new export and the gate must be in place before the clock moves, or the refresh could
  // finish early or pick up the old file.
  writeExport(41);
  std::string gate = tools.root() + "/refresh-may-end";
  tools.set("HERMES_EXPORT_GATE", gate);
  clock.advance(std::chrono::seconds(2));
  for (int i = 0; i < 2; ++i) {
    auto v = view("");
    EXPECT_EQ(v["ready"], true) << v.dump();
    EXPECT_EQ(v["turns"].size(), 40u);
  }
  EXPECT_TRUE(eventually([&] { return exports() == 2; }));
  std::ofstream{gate};
  // The clock doesn't move again, so the refreshed turns stay fresh however often this polls, and
  // the export count stays at 2.
  EXPECT_TRUE(eventually([&] { return view("")["turns"].size() == 41u; }));
  EXPECT_EQ(exports(), 2);
}

TEST_F(HermesView, TwoColdRequestsRunOneExport) {
  // The half second makes the two requests overlap, so the second one finds the first one's export
  // still running and has to share it.
  tools.set("HERMES_EXPORT_SLEEP", "0.5");
  json a, b;
  std::thread t1([&] { a = view(""); });
  std::thread t2([&] { b = view(""); });
  t1.join();
  t2.join();
  EXPECT_EQ(a["turns"].size(), 40u);
  EXPECT_EQ(b["turns"].size(), 40u);
  EXPECT_EQ(exports(), 1);
}

// A view waiting for its export holds no worker: with one worker in the
// server's pool, another request is answered while the export runs, and the
// view's own answer (the export's page) follows once it is done.
TEST_F(HermesView, AWaitForTheExportHoldsNoWorker) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  tools.set("HERMES_EXPORT_SLEEP", "2");
  net::ServerOptions opts;
  // A single worker makes the test strict: if the waiting view kept it, the ping below could not
  // be answered until the export ended.
  opts.workers = &net::WorkerPool::create(1);
  auto srv = net::Server::start(
      "127.0.0.1:0",
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/api/chat") return api::handleChatViewWith(*m, w, r, hermesWait);
        w.write("pong");
      },
      opts);
  ASSERT_TRUE(srv) << srv.error();
  Fd view{nettest::dialTCP((*srv)->addr())};
  ASSERT_TRUE(nettest::sendAll(view.fd, "GET /api/chat?id=h1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The ping may only be sent once the export has begun; otherwise it could be served before the
  // view request had started.
  ASSERT_TRUE(nettest::waitFor([&] { return exports() == 1; }));  // the export runs
  Fd other{nettest::dialTCP((*srv)->addr())};
  ASSERT_TRUE(nettest::sendAll(other.fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string pong = nettest::readUntil(other.fd, [](const std::string& got) { return got.ends_with("pong"); });
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200 ")) << pong;
  // A poll with no timeout returns 0 when nothing can be read, which shows that the ping was
  // answered ahead of the view.
  pollfd p{view.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the other request waited for the export";
  std::string page = nettest::readUntil(view.fd, [](const std::string& got) {
    auto head = got.find("\r\n\r\n");
    return head != std::string::npos && got.ends_with("}\n");
  });
  auto head = page.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << page;
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  // Parsing without exceptions turns a bad body into a failed check that prints the page, instead
  // of ending the test with a throw.
  json v = json::parse(page.substr(head + 4), nullptr, false);
  EXPECT_EQ(v["ready"], true) << page;
  EXPECT_EQ(v["turns"].size(), 40u);
  // The connection serves its next request after the deferred answer.
  ASSERT_TRUE(nettest::sendAll(view.fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  pong = nettest::readUntil(view.fd, [](const std::string& got) { return got.ends_with("pong"); });
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200 ")) << pong;
  // Past the wait the loop's timer answers "slow" while the export goes on.
  chat::hermesCacheClearForTest();
  // The cache was just emptied, so this view needs a new export. That takes 2 s against a wait of
  // 200 ms, so the wait runs out first.
  hermesWait = std::chrono::milliseconds(200);
  ASSERT_TRUE(nettest::sendAll(view.fd, "GET /api/chat?id=h1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  page = nettest::readUntil(view.fd, [](const std::string& got) { return got.ends_with("}\n"); });
  EXPECT_NE(page.find("\"reason\":\"hermes_export_slow\""), std::string::npos) << page;
  (*srv)->stop();
}

TEST_F(HermesView, DiscoversTheConversationWhenNothingNamesIt) {
  auto s = m->Get("h1");
  const util::WallTime born = s->consoleBornAt();
  // The id is built to carry a local start time 2 s after the console was born, which is what lets
  // the view tell it from the 2020 conversation in the list.
  std::time_t t = std::chrono::system_clock::to_time_t(born + std::chrono::seconds(2));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char id[40];
  std::strftime(id, sizeof id, "%Y%m%d_%H%M%S_beef", &tm);
  s->harnessWatch().setHermesSessionId("");
  s->record().update([&](session::RunInfo& rec) { rec.run = "hermes --resume latest"; });
  tools.set("HERMES_LIST", std::string("20200101_000000_0000 old\n") + id + " new");
  auto v = view("");
  ASSERT_EQ(v["ready"], true) << v.dump();
  EXPECT_EQ(v["turns"].size(), 40u);
  // The id that was found is kept on the session. The trailing space in the search below makes
  // sure the export was given exactly this id.
  EXPECT_EQ(s->harnessWatch().hermesSessionId(), id);
  std::ifstream f(calls);
  std::string line;
  std::getline(f, line);
  EXPECT_NE(line.find(std::string("--session-id ") + id + " "), std::string::npos) << line;
}

TEST_F(HermesView, FailedExport) {
  // With no file to copy, the script's last command fails and so does the export. No temporary
  // file may be left behind in that case either.
  fs::remove(exportFile);
  auto v = view("");
  EXPECT_EQ(v["reason"], "hermes_export_failed");
  for (auto& e : fs::directory_iterator(util::baseStateDir() + "/chat-cache")) ADD_FAILURE() << e.path();
}

}  // namespace
