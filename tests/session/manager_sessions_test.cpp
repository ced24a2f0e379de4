// The session manager against real shells in real ptys: creation, the
// session limit, ids, removal, the active pointer, exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/pty.hpp"
#include "session/control_frames.hpp"
#include "session/manager.hpp"
#include "session/session_start.hpp"
#include "session_test_support.hpp"
#include "util/env.hpp"

using namespace session;
using namespace std::chrono_literals;
using sesstest::takeUntil;
using sesstest::waitFor;

namespace {

class ManagerTest : public sesstest::ManagerFixture {};

}  // namespace

TEST_F(ManagerTest, RealBashEchoesAMarkerToASubscriber) {
  auto s = create();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "s1");
  EXPECT_EQ(s->consoleEpoch(), 1);
  EXPECT_EQ(s->record().get().workspace, dir.path);
  auto a = s->AttachWithMeta(0, 0, false);
  ASSERT_TRUE(s->Write("echo QZ=$QZ_SESSION MARK_$((6*7))\r"));
  std::string seen;
  EXPECT_TRUE(takeUntil(*a.queue, "QZ=s1 MARK_42", seen)) << seen;
  // Everything the subscriber saw is in the ring, in the same order.
  EXPECT_NE(sesstest::ringText(*s).find(seen), std::string::npos);
}

TEST_F(ManagerTest, EmulatorAnswersTerminalQueriesThroughTheConsole) {
  auto s = create();
  ASSERT_TRUE(s);
  auto a = s->AttachWithMeta(0, 0, false);
  // A program asking for the cursor position waits for the reply on its
  // input; the emulator gives it.
  ASSERT_TRUE(s->Write("printf '\\033[6n'; IFS= read -rs -t 5 -d R ans; echo \"AN\"\"S=${ans#*[}.\"\r"));
  std::string seen;
  ASSERT_TRUE(takeUntil(*a.queue, ".\r\n", seen)) << seen;
  auto at = seen.rfind("ANS=");
  ASSERT_NE(at, std::string::npos) << seen;
  std::string reply = seen.substr(at + 4, seen.find('.', at) - at - 4);
  EXPECT_NE(reply.find(';'), std::string::npos) << seen;  // row;col
}

TEST_F(ManagerTest, IdsCountUpAndFailedStartsUseTheirNumber) {
  auto s1 = create();
  m->startConsole = [](const std::vector<std::string>&, const std::string&, int, int,
                       const std::vector<std::string>&) -> util::Result<PtyPtr> {
    return util::fail("exec: \"nope\": executable file not found in PATH");
  };
  auto bad = m->Create("bash", "", dir.path, "", 80, 24, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "exec: \"nope\": executable file not found in PATH");
  m->startConsole = nullptr;
  auto made = m->Create("bash", "", dir.path, "", 0, -5, {});
  ASSERT_TRUE(made);
  auto s3 = *made;
  ASSERT_TRUE(s1 && s3);
  EXPECT_EQ(s3->ID, "s3");
  EXPECT_EQ(s3->Grid(), std::make_pair(int16_t(120), int16_t(30)));
  EXPECT_EQ(s3->emulator()->cols(), 120);
  EXPECT_EQ(s3->emulator()->rows(), 30);
  EXPECT_EQ(m->List().size(), 2u);
  EXPECT_EQ(m->Get("s3"), s3);
  EXPECT_EQ(m->Get(" s3"), nullptr);
  EXPECT_EQ(m->pending, 0);
}

TEST_F(ManagerTest, ListOrdersIdsByTheirNumber) {
  for (const char* id : {"s10", "s2", "x", "s1", "s11", "s9"}) {
    auto s = std::make_shared<Session>();
    s->ID = id;
    ASSERT_TRUE(m->adopt(s));
  }
  std::vector<std::string> ids;
  for (const auto& s : m->List()) ids.push_back(s->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s9", "s10", "s11", "x"}));
}

TEST_F(ManagerTest, ThirtyThirdConcurrentCreateIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  m->startConsole = [&](const std::vector<std::string>&, const std::string& d, int c, int r,
                        const std::vector<std::string>& env) -> util::Result<PtyPtr> {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return release; });
    lk.unlock();
    return platform::Pty::start({"cat"}, d, c, r, env);
  };
  std::vector<std::thread> creators;
  std::atomic<int> ok{0};
  for (int i = 0; i < kMaxSessions; ++i)
    creators.emplace_back([&] {
      if (m->Create("bash", "", dir.path, "", 80, 24, {})) ++ok;
    });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return waiting == kMaxSessions; }));
  }
  // 32 consoles are still starting: none is in the map yet.
  EXPECT_EQ(m->List().size(), 0u);
  auto refused = m->Create("bash", "", dir.path, "", 80, 24, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "session limit reached (max 32)");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : creators) t.join();
  EXPECT_EQ(ok.load(), kMaxSessions);
  EXPECT_FALSE(m->Create("bash", "", dir.path, "", 80, 24, {}));
  m->Remove("s5");
  m->startConsole = nullptr;
  auto again = create();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "s33");  // numbers are never reused; refusals take none
}

TEST_F(ManagerTest, ActiveSessionPointer) {
  auto s = create();
  ASSERT_TRUE(s);
  EXPECT_EQ(m->setActiveSession("s9"), std::make_pair(uint64_t(0), false));
  EXPECT_EQ(m->setActiveSession("  "), std::make_pair(uint64_t(0), false));
  EXPECT_EQ(m->activeSessionSnapshot(), std::make_pair(std::string(), uint64_t(0)));
  EXPECT_EQ(m->setActiveSession(" s1 "), std::make_pair(uint64_t(1), true));
  EXPECT_EQ(m->setActiveSession("s1"), std::make_pair(uint64_t(2), true));
  EXPECT_EQ(m->activeSessionSnapshot(), std::make_pair(std::string("s1"), uint64_t(2)));
}

TEST_F(ManagerTest, ProviderAndNameCallbacks) {
  auto s = create("bash", "claude --resume x");
  ASSERT_TRUE(s);
  s->record().update([&](session::RunInfo& rec) { rec.title = "  My title "; });
  EXPECT_EQ(m->nameFor("s1"), "My title");
  EXPECT_EQ(m->providerFor("s1"), "claude");  // guessed from the run line
  s->record().update([&](session::RunInfo& rec) { rec.provider = " codex "; });
  EXPECT_EQ(m->providerFor("s1"), "codex");
  EXPECT_EQ(m->providerFor("s404"), "");
  EXPECT_EQ(m->nameFor("s404"), "");
}

TEST_F(ManagerTest, RemoveEndsTheConsoleAndItsClients) {
  auto started = sesstest::lastConsoleOf(*m);
  auto s = create();
  ASSERT_TRUE(s);
  auto a = s->AttachWithMeta(0, 0, false);
  auto c = s->AttachCtrl();
  std::string seen;
  ASSERT_TRUE(s->Write("echo READY\r"));
  ASSERT_TRUE(takeUntil(*a.queue, "READY\r\n", seen));
  PtyPtr console = started();
  pid_t shell = console->pid();
  m->Remove("s1");
  EXPECT_EQ(m->Get("s1"), nullptr);
  EXPECT_TRUE(s->status().removed);
  EXPECT_TRUE(console->isClosed());
  EXPECT_NE(::kill(shell, 0), 0);
  EXPECT_TRUE(waitFor([&] { return a.queue->closed() && c->closed(); }));
  // A console closed by the agent is no crash. (Nothing to poll for: give
  // the read loop time to record what it would.)
  EXPECT_TRUE(waitFor([&] { return s->Archived(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s->record().get().exitReason, "");
  EXPECT_NE(s->attention().turnState, "error");
}

TEST_F(ManagerTest, RemoveOfAnArchivedSessionClosesItsQueuesAndSnapshotFile) {
  auto s = create();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("exit 0\r"));
  ASSERT_TRUE(waitFor([&] { return s->Archived(); }));
  // Clients attached to the archived session.
  auto a = s->AttachWithMeta(0, 0, false);
  auto c = s->AttachCtrl();
  std::filesystem::create_directories(dir.path + "/sessions");
  std::ofstream(dir.path + "/sessions/s1.json") << "{}";
  m->Remove("s1");
  EXPECT_TRUE(a.queue->closed());
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/sessions/s1.json"));
  // An unknown id still loses its file; a path-like id touches nothing.
  std::ofstream(dir.path + "/sessions/s77.json") << "{}";
  std::ofstream(dir.path + "/keep.json") << "{}";
  m->Remove("s77");
  m->Remove("../keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/sessions/s77.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/keep.json"));
}

TEST_F(ManagerTest, ShellExitsAreClassified) {
  struct Case {
    std::string cmd, reason, detail;
    int code;
  } cases[] = {{"exit 0\r", "clean", "exited", 0}, {"exit 3\r", "crash", "exited with code 3", 3}};
  for (const auto& c : cases) {
    auto s = create();
    ASSERT_TRUE(s);
    auto a = s->AttachWithMeta(0, 0, false);
    auto ctl = s->AttachCtrl();
    s->setTurnState("running");
    const uint64_t rev = s->turnStateSnapshot().second;
    ASSERT_TRUE(s->Write(c.cmd));
    ASSERT_TRUE(waitFor([&] { return !std::get<0>(s->record().exitInfo()).empty(); })) << c.cmd;
    EXPECT_TRUE(s->Archived());
    EXPECT_TRUE(waitFor([&] { return a.queue->closed() && ctl->closed(); }));
    auto [reason, detail, code] = s->record().exitInfo();
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(code, c.code);
    auto [state, newRev] = s->turnStateSnapshot();
    if (c.reason == "crash") {
      EXPECT_EQ(state, "error");
      EXPECT_EQ(newRev, rev + 1);  // pollers see the change
    } else {
      EXPECT_EQ(state, "running");
      EXPECT_EQ(newRev, rev);
    }
    EXPECT_FALSE(s->hasLivePTY());
    m->Remove(s->ID);
  }
}

// A session whose lock is held elsewhere (the parser put to sleep mid-slice,
// a snapshot being built) must not hold up the other consoles read on its
// loop; its own output waits and then arrives whole and in order.
TEST_F(ManagerTest, ASessionWhoseLockIsHeldDoesNotHoldUpItsLoop) {
  // A parse on the holder thread stops in the middle, the session's lock
  // held, until released (a minute at most, far past any wait below).
  struct Hold {
    std::atomic<std::thread::id> on{};
    std::atomic<bool> held{false}, over{false}, refused{false};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  m->newSessions.seams.parsing = [hold] {
    if (std::this_thread::get_id() != hold->on.load()) return;
    hold->held = true;
    std::unique_lock lk(hold->mu);
    hold->cv.wait_for(lk, 60s, [&] { return hold->release; });
    hold->over = true;
  };
  m->newSessions.seams.handOverRefused = [hold] {
    if (hold->held) hold->refused = true;
  };
  auto busy = create();
  ASSERT_TRUE(busy);
  SessionPtr quiet;
  for (int i = 0; i < 2 * int(m->loops().size()) + 1 && !quiet; ++i) {
    auto s = create();
    ASSERT_TRUE(s);
    if (s->readerLoop() == busy->readerLoop()) quiet = s;
  }
  ASSERT_TRUE(quiet) << "no second session on the busy one's loop";
  auto qa = quiet->AttachWithMeta(0, 0, false);
  auto ba = busy->AttachWithMeta(0, 0, false);
  std::string seen;
  ASSERT_TRUE(
      busy->Write("sleep 0.3; echo S_$((5*7)); head -c 200000 /dev/zero | tr '\\0' y; echo; echo B_$((6*7))\r"));
  // Another thread holds the busy session's lock through its output.
  std::thread holder([&] {
    hold->on = std::this_thread::get_id();
    (void)busy->inspectSnapshot();
  });
  auto release = [&] {
    {
      std::lock_guard lk(hold->mu);
      hold->release = true;
    }
    hold->cv.notify_all();
    holder.join();
  };
  // The busy console's output reached its reader, which found the lock taken.
  if (!waitFor([&] { return hold->held.load() && hold->refused.load(); }, 30s)) {
    release();
    FAIL() << "the busy console's reader never met the held lock";
  }
  ASSERT_TRUE(quiet->Write("echo Q_$((6*7))\r"));
  std::string q;
  EXPECT_TRUE(takeUntil(*qa.queue, "Q_42", q, 30s)) << q;
  EXPECT_FALSE(hold->over.load());  // the quiet console was served while the lock was still held
  release();
  ASSERT_TRUE(takeUntil(*ba.queue, "B_42", seen)) << seen.size();
  const size_t from = seen.find("S_35");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(std::count(seen.begin() + long(from), seen.end(), 'y'), 200000);
  EXPECT_NE(sesstest::ringText(*busy).find(seen.substr(seen.size() - 1000)), std::string::npos);
}

// A manager with loops of its own lets its tickers go before those loops
// end: a ticker's timer outliving its loop would touch freed memory (the
// sanitizer builds see it). Stopping a ticker only queues its timer's
// release on the loop; a loop kept busy meanwhile would end with that
// release still queued.
TEST(ManagerLoops, ItsTickersLetGoOfTheirTimersBeforeItsLoopsEnd) {
  ManagerPtr m(NewManager(nullptr));
  std::atomic<int> runs{0};
  auto kept = m->startTicker(1h, [&runs]() -> net::Ticker::Next {
    ++runs;
    return std::nullopt;
  });
  // Busy for a while (nothing sets this before it is over), so the release
  // queues behind it.
  std::promise<void> unset;
  std::shared_future<void> never = unset.get_future().share();
  m->loops().bulk().post([never] { never.wait_for(300ms); });
  m.reset();
  EXPECT_EQ(runs.load(), 0);
  kept.reset();
}
