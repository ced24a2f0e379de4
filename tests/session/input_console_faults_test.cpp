// Console writes that go wrong: a console that stops taking input, and
// replies to terminal queries that must not land inside another write.
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "input_pty_fixture.hpp"
#include "session/run_ledger.hpp"
#include "session/session_start.hpp"
#include "session/session_submit.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/ledger.hpp"

using namespace inputtest;

namespace {
struct TempStateHome {
  std::string dir;
  std::optional<env::ScopedOverride> xdg;
  TempStateHome() {
    char tmpl[] = "/tmp/input-faults-XXXXXX";
    dir = ::mkdtemp(tmpl);
    xdg.emplace("XDG_STATE_HOME", dir);
  }
  ~TempStateHome() {
    xdg.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};
}  // namespace

// A console that takes no input is replaced after the write limit; the run
// ledger records why it closed ("write_timeout"), not the "exited" its read
// loop would see once the close wakes it.
TEST(InputConsoleFaults, AStuckConsoleIsRecordedAsAWriteTimeout) {
  TempStateHome state;
  TempFile log;
  std::atomic<int> starts{0};
  auto m = session::NewManager();
  m->startConsole = [&](const std::vector<std::string>&, const std::string& dir, int c, int r,
                        const std::vector<std::string>& env) {
    // The first console never reads; its replacement reads everything.
    std::vector<std::string> e = env;
    e.push_back("FAKE_LOG=" + log.path);
    if (starts.fetch_add(1) == 0) return platform::Pty::start({"bash", fakeHarnessPath(), "noread"}, dir, c, r, e);
    return platform::Pty::start({"bash", "-c", "stty raw -echo; exec cat >/dev/null"}, dir, c, r, e);
  };
  auto s = createReady(*m);
  ASSERT_TRUE(s);
  // Far more than a console's buffers hold.
  std::string big(512 * 1024, 'x');
  EXPECT_TRUE(s->writeRaw(big + "\r"));
  EXPECT_EQ(starts.load(), 2);
  std::vector<std::string> outcomes;
  util::scanLedgerLines(session::runLedgerPath(), [&](std::string_view line) {
    auto v = util::jsonDecodeFirst(line);
    if (v && util::jstr(*v, "event").value_or("") == "close")
      outcomes.push_back(util::jstr(*v, "outcome").value_or(""));
  });
  EXPECT_EQ(outcomes, std::vector<std::string>{"write_timeout"});
  m->Remove(s->ID);
}

// Replies are written whole and only once no other writer holds the console
// (a paste in progress); the read loop never waits for that.
TEST(InputConsoleFaults, QueryRepliesWaitForTheWriterAndGoInWhole) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto started = sesstest::lastConsoleOf(*m);
  // A write on the paster's thread stops before its bytes go in, the
  // console's write lock held, until released.
  struct Hold {
    std::atomic<std::thread::id> on{};
    std::promise<void> in;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto hold = std::make_shared<Hold>();
  m->newSessions.seams.writing = [hold] {
    if (std::this_thread::get_id() != hold->on.load()) return;
    hold->in.set_value();
    hold->released.wait_for(30s);
  };
  auto s = createReady(*m);
  ASSERT_TRUE(s);
  session::PtyPtr console = started();
  {
    // Another writer, mid-paste.
    std::thread paster([&] {
      hold->on = std::this_thread::get_id();
      EXPECT_TRUE(s->writeRaw("paste\r"));
    });
    struct Join {
      std::shared_ptr<Hold> h;
      std::thread& t;
      ~Join() {
        h->release.set_value();
        t.join();
      }
    } join{hold, paster};
    ASSERT_EQ(hold->in.get_future().wait_for(30s), std::future_status::ready);
    s->writeAnswers(console, "\x1b[12;");
    // A parse turn comes in between: it takes the emulator's new replies
    // (none here) and hands them on, and must leave the waiting ones where
    // they are, ahead of any newer reply.
    std::optional<session::Session::ParseTurn> parsed = s->parseTurn(SIZE_MAX, false);
    ASSERT_TRUE(parsed);
    std::string turn = parsed->replies;
    s->writeAnswers(console, "40R\r");
    if (!turn.empty()) s->writeAnswers(console, turn);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(loggedLines(log.read()).empty()) << "a reply went in while another writer held the console";
    // The writer's own bytes come first, in one piece.
  }
  ASSERT_TRUE(waitFor([&] { return loggedLines(log.read()).size() >= 2; }));
  auto lines = loggedLines(log.read());
  EXPECT_EQ(lines[0].text, "paste");
  EXPECT_EQ(lines[1].text, "\x1b[12;40R");
  // Uncontended, a reply goes in at once.
  s->writeAnswers(console, "again\r");
  ASSERT_TRUE(waitFor([&] { return loggedLines(log.read()).size() >= 3; }));
  EXPECT_EQ(loggedLines(log.read())[2].text, "again");
  m->Remove(s->ID);
}
