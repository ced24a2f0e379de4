// The console reader against real shells: a console is over only when its
// child has really ended, whatever the loops' readiness says and however its
// reads move between loops; and a parser that falls behind holds the reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "net/event_loop.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/run_ledger.hpp"
#include "session/session_start.hpp"
#include "session_test_support.hpp"
#include "util/env.hpp"
#include "util/files.hpp"

using namespace session;
using namespace std::chrono_literals;
using sesstest::waitFor;

namespace {

class ConsoleReaderTest : public sesstest::ManagerFixture {
 protected:
  // Until `marker` is among the last output of `s`.
  static bool printed(const SessionPtr& s, const std::string& marker, std::chrono::milliseconds limit = 20s) {
    return waitFor([&] { return s->recentOutput(4096).find(marker) != std::string::npos; }, limit);
  }

  // The loop that parses the output of `s`: half the pool away from where
  // it is read.
  net::Loop& parsingLoop(const SessionPtr& s) {
    net::LoopPool& pool = m->loops();
    return pool.at(size_t(s->readerLoop()) + std::max<size_t>(1, pool.size() / 2));
  }

  // Keeps the parsing loop of `s` busy until the returned promise is set
  // (or a minute passed).
  std::promise<void> holdParsingLoop(const SessionPtr& s) {
    net::Loop& parser = parsingLoop(s);
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    auto blocked = std::make_shared<std::promise<void>>();
    parser.post([released, blocked] {
      blocked->set_value();
      released.wait_for(60s);
    });
    blocked->get_future().wait();
    return go;
  }

  // Until readiness that came before this call has been handed out on
  // `loop`: work posted from work runs after the loop's next look at its
  // descriptors, and what that look found runs before the work posted
  // after it; a few hops cover wherever the loop was at the start.
  static void afterTheNextLook(net::Loop& loop) {
    std::promise<void> done;
    std::function<void(int)> hop = [&](int left) {
      if (left == 0) {
        done.set_value();
        return;
      }
      loop.post([&hop, left] { hop(left - 1); });
    };
    hop(4);
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  // The child of `parent` whose command is `name` (0 when there is none).
  static pid_t childNamed(pid_t parent, const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string stat = util::readFile(e.path().string() + "/stat").value_or("");
      // "pid (comm) state ppid ...": comm may hold blanks, so from its ")".
      auto close = stat.rfind(')');
      auto open = stat.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
      auto rest = util::fields(std::string_view(stat).substr(close + 1));
      if (rest.size() < 2 || stat.substr(open + 1, close - open - 1) != name) continue;
      if (std::stoi(std::string(rest[1])) == parent) return pid_t(std::stoi(stat));
    }
    return 0;
  }

  // Whether `pid` sleeps in a write to its terminal, which has no room: the
  // console's output waits there for the reader.
  static bool waitsOnItsTerminal(pid_t pid) {
    std::string where = util::readFile("/proc/" + std::to_string(pid) + "/wchan").value_or("");
    std::string stat = util::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto close = stat.rfind(')');
    bool sleeping = close != std::string::npos && stat.compare(close + 2, 1, "S") == 0;
    return sleeping && (where == "wait_woken" || where.find("tty_write") != std::string::npos);
  }
};

}  // namespace

// The exit watch is only a hint: readiness that the child's own status does
// not bear out ends nothing, and the real end is still noticed afterwards.
TEST_F(ConsoleReaderTest, AnExitAlarmTheChildDoesNotBearOutEndsNothing) {
  const int alarm = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(alarm, 0);
  m->startConsole = [alarm](const std::vector<std::string>& argv, const std::string& d, int c, int r,
                            const std::vector<std::string>& env) -> util::Result<PtyPtr> {
    return platform::Pty::start(argv, d, c, r, env, {.exitWatchFd = alarm});
  };
  auto started = sesstest::lastConsoleOf(*m);
  auto s = create();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("echo UP_$((6*7))\r"));
  ASSERT_TRUE(printed(s, "UP_42"));
  PtyPtr console = started();
  ASSERT_EQ(console->waitFds().exit, alarm);  // the alarm stands for the exit

  const uint64_t one = 1;
  ASSERT_EQ(::write(alarm, &one, sizeof one), ssize_t(sizeof one));
  net::Loop& loop = m->loops().at(size_t(s->readerLoop()));
  afterTheNextLook(loop);
  // A believed alarm ends the console after a quiet spell: the console stays
  // quiet well past it, and the loop hands out whatever fell due meanwhile.
  std::this_thread::sleep_for(4 * platform::Pty::lingerTime());
  afterTheNextLook(loop);
  EXPECT_FALSE(console->childEnded()) << "the alarm was taken for the child's end";
  EXPECT_TRUE(s->hasLivePTY());
  EXPECT_EQ(started(), console) << "the console was replaced";
  EXPECT_EQ(s->consoleEpoch(), 1);
  EXPECT_EQ(::kill(console->pid(), 0), 0);

  ASSERT_TRUE(s->Write("echo STILL_$((6*7))\r"));
  EXPECT_TRUE(printed(s, "STILL_42"));
  EXPECT_TRUE(s->hasLivePTY());
  ASSERT_TRUE(s->Write("exit 3\r"));
  ASSERT_TRUE(waitFor([&] { return !std::get<0>(s->record().exitInfo()).empty(); }));
  EXPECT_EQ(std::get<2>(s->record().exitInfo()), 3);
  m->Remove(s->ID);
  ::close(alarm);
}

// Floods in many sessions at once, with no client attached, move their
// reads between loops over and over; every shell is still there at the end.
TEST_F(ConsoleReaderTest, SixteenFloodsAtOnceLeaveEverySessionAlive) {
  const std::string big = dir.path + "/big.log";
  {
    std::ofstream f(big);
    std::string line(99, 'y');
    line += '\n';
    for (int i = 0; i < 40'000; ++i) f << line;
  }
  std::vector<SessionPtr> all;
  for (int i = 0; i < 16; ++i) {
    auto s = create();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write("echo UP_$((6*7))\r"));
    all.push_back(s);
  }
  for (auto& s : all) ASSERT_TRUE(printed(s, "UP_42"));
  for (auto& s : all) ASSERT_TRUE(s->Write("cat " + big + "; echo DONE_$((6*7))\r"));
  for (auto& s : all) {
    EXPECT_TRUE(
        waitFor([&] { return s->Archived() || s->recentOutput(4096).find("DONE_42") != std::string::npos; }, 120s))
        << s->ID;
  }
  for (auto& s : all) {
    EXPECT_TRUE(s->hasLivePTY()) << s->ID;
    EXPECT_FALSE(s->Archived()) << s->ID;
    EXPECT_TRUE(std::get<0>(s->record().exitInfo()).empty()) << s->ID;
    ASSERT_TRUE(s->Write("echo ALIVE_$((6*7))\r")) << s->ID;
  }
  for (auto& s : all) EXPECT_TRUE(printed(s, "ALIVE_42")) << s->ID;
}

// The run ledger's close entry tells a shell that exited from a console the
// agent ended: here the child lets go of its terminal and lives on, so the
// output ends first and the agent ends the child.
TEST_F(ConsoleReaderTest, TheLedgerSaysExitedOnlyForAChildThatExited) {
  struct Case {
    std::string cmd, outcome;
  } cases[] = {
      {"exit 0\r", "exited"},
      {"exec sleep 60 </dev/null >/dev/null 2>&1\r", "closed"},
  };
  for (const auto& c : cases) {
    auto s = create();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write("echo UP_$((6*7))\r"));
    ASSERT_TRUE(printed(s, "UP_42"));
    ASSERT_TRUE(s->Write(c.cmd));
    ASSERT_TRUE(waitFor([&] { return s->Archived(); })) << c.cmd;
    std::string outcome;
    ASSERT_TRUE(waitFor([&] {
      std::ifstream f(session::runLedgerPath());
      for (std::string line; std::getline(f, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "close" && j.value("session_id", "") == s->ID)
          outcome = j.value("outcome", "");
      }
      return !outcome.empty();
    })) << c.cmd;
    EXPECT_EQ(outcome, c.outcome) << c.cmd;
    m->Remove(s->ID);
  }
}

// An echo or a short line is parsed where it was read: a parsing loop that
// is busy elsewhere does not leave it waiting (nor is woken for a few
// bytes); a flood still goes to the parsing loop.
TEST_F(ConsoleReaderTest, ShortOutputIsParsedWithoutTheParsingLoop) {
  auto s = create();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("echo UP_$((6*7))\r"));
  ASSERT_TRUE(printed(s, "UP_42"));
  std::promise<void> go = holdParsingLoop(s);
  ASSERT_TRUE(s->Write("echo SHORT_$((6*7))\r"));
  ASSERT_TRUE(printed(s, "SHORT_42"));
  EXPECT_TRUE(waitFor([&] { return s->outputStats().unparsedBytes == 0; }, 5s))
      << s->outputStats().unparsedBytes << " bytes wait for the parsing loop";
  ASSERT_TRUE(s->Write("head -c 300000 /dev/zero | tr '\\0' y; echo; echo LONG_$((6*7))\r"));
  ASSERT_TRUE(printed(s, "LONG_42"));
  EXPECT_GT(s->outputStats().unparsedBytes, 0u) << "a flood was parsed on the reading loop";
  go.set_value();
  EXPECT_TRUE(waitFor([&] { return s->outputStats().unparsedBytes == 0; }));
}

// Output waits for the parser in a backlog of bounded size: once it is full
// the console is not read until the parser catches up (the program waits on
// its terminal), and then all of it arrives.
TEST_F(ConsoleReaderTest, AParserFarBehindHoldsTheReads) {
  auto s = create();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("echo UP_$((6*7))\r"));
  ASSERT_TRUE(printed(s, "UP_42"));
  std::promise<void> go = holdParsingLoop(s);
  constexpr size_t kFlood = 8u << 20;
  ASSERT_TRUE(s->Write("head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' y; echo; echo DONE_$((6*7))\r"));
  // The backlog fills up to its mark...
  EXPECT_TRUE(waitFor([&] { return s->outputStats().unparsedBytes >= (1u << 20); }));
  // ...and no further: the program ends up waiting on its terminal, with
  // output there to read...
  pid_t flood = 0;
  EXPECT_TRUE(waitFor([&] {
    flood = childNamed(s->consoleChildPid(), "tr");
    return flood > 0 && waitsOnItsTerminal(flood);
  })) << "the flood never waited on its terminal: "
      << s->outputStats().unparsedBytes << " bytes unparsed";
  // ...that the loops, looking at their descriptors again, leave unread.
  const size_t held = s->outputStats().unparsedBytes;
  net::LoopPool& pool = m->loops();
  net::Loop& parser = parsingLoop(s);
  for (size_t i = 0; i < pool.size(); ++i)
    if (&pool.at(i) != &parser) afterTheNextLook(pool.at(i));
  EXPECT_EQ(s->outputStats().unparsedBytes, held);
  EXPECT_LE(held, (1u << 20) + (512u << 10));
  EXPECT_TRUE(waitsOnItsTerminal(flood));
  go.set_value();
  EXPECT_TRUE(printed(s, "DONE_42", 60s));
}

// A client that takes every byte it is sent holds the reads while its queue
// is past its bound (the host is behind serving it, not the client behind
// reading), and gets all of the output without a hole; once its socket
// takes no more, it is let go like any client that stopped reading, and the
// console goes on.
TEST_F(ConsoleReaderTest, AClientThatKeepsUpHoldsTheReadsUntilItIsServed) {
  auto s = create();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("echo UP_$((6*7))\r"));
  ASSERT_TRUE(printed(s, "UP_42"));
  struct Case {
    bool stopsReading;
    std::string done;
  } cases[] = {{false, "DONE_42"}, {true, "DONE_43"}};
  for (const auto& c : cases) {
    auto a = s->AttachWithMeta(0, 0, false);
    std::atomic<bool> room{true};
    s->setKeepsUp(a.queue, [&room] { return room.load(); });
    // A flood until interrupted; nothing takes from the queue meanwhile, so
    // it goes past its bound. The queue counts joined chunks, so this takes
    // megabytes: each line goes back to the top row first, since a scroll
    // per short line would cost the parser minutes under a sanitizer.
    ASSERT_TRUE(s->Write("yes \"$(printf '\\033[H%070d' 0)\"\r"));
    ASSERT_TRUE(waitFor([&] { return a.queue->size() > session::kOutputQueueChunks || s->Lagged(a.queue); }, 120s));
    ASSERT_GT(a.queue->size(), session::kOutputQueueChunks);
    EXPECT_FALSE(s->Lagged(a.queue));
    ASSERT_TRUE(s->Write("\x03"));
    ASSERT_TRUE(s->Write("echo DONE_$((" + c.done.substr(5) + "))\r"));
    if (c.stopsReading) {
      room = false;
      EXPECT_TRUE(printed(s, c.done, 120s));
      EXPECT_TRUE(s->Lagged(a.queue));
    } else {
      std::string seen;
      EXPECT_TRUE(sesstest::takeUntil(*a.queue, c.done, seen, 120s)) << seen.size();
      EXPECT_FALSE(s->Lagged(a.queue));
    }
    s->Detach(a.queue);
  }
}
