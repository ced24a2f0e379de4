// The console reader driven step by step: every read, readiness, timer and
// hand-over happens when the test says, on loops and a console of the
// harness's own (reader_harness.hpp), so each transition is checked at the
// moment it happens rather than raced for.
#include <gtest/gtest.h>

#include "reader_harness.hpp"

using namespace readertest;
using session::reader::Place;
using session::reader::State;

namespace {

const std::string kRead(16 * 1024, 'y');  // a full read

class ReaderHarness : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& m : h.w.misuse) ADD_FAILURE() << m;
  }

  // Reads of a flood, a millisecond apart, until the reader moves to the
  // bulk loop and has arrived there.
  void floodToBulk() {
    for (int i = 0; i < 100 && h.m().place == Place::Home; ++i) {
      h.w.now += 1ms;
      h.give(kRead);
    }
    ASSERT_EQ(h.m().state, State::Moving);
    h.bulk->run();
    ASSERT_EQ(h.m().place, Place::Bulk);
    ASSERT_EQ(h.m().state, State::Reading);
  }

  Harness h;
};

}  // namespace

// Back-pressure: a hand-over that fills the parser's backlog stops the
// reads, and nothing else that happens on the reader's loop starts them
// again; the parser's drain does, and every byte arrives in order.
TEST_F(ReaderHarness, AFullBacklogHoldsTheReadsUntilTheParserDrainsIt) {
  h.host->holdAt = 64 * 1024;
  h.start();
  std::string given;
  for (char c : std::string("abcd")) {
    const std::string r(kRead.size(), c);
    h.give(r);
    given += r;
  }
  ASSERT_EQ(h.host->handed.size(), 1u) << "four full reads join into one hand-over";
  EXPECT_EQ(h.m().state, State::Held);
  EXPECT_FALSE(h.out()->reading()) << "the reader went on reading past a full backlog";
  // Time passes and the reader's loop runs (its timers too); the parser
  // does not.
  for (int i = 0; i < 5; ++i) {
    h.w.now += 10ms;
    h.home->fireDue();
    h.home->run();
  }
  EXPECT_FALSE(h.out()->reading());
  EXPECT_EQ(h.m().state, State::Held);

  h.parser->run();
  EXPECT_EQ(h.host->unparsed, 0u);
  h.home->run();
  EXPECT_EQ(h.m().state, State::Reading);
  ASSERT_TRUE(h.out()->reading());
  h.give("after");
  h.settle();
  EXPECT_EQ(h.host->allHanded(), given + "after");
}

// A client the host is behind serving holds the reads too: whether it
// caught up is asked again and again (a taken lock just asks later), and
// the reads go on once it has.
TEST_F(ReaderHarness, ClientsBehindHoldTheReadsUntilARecheckLetsThemGo) {
  h.host->holdForClients = true;
  h.start();
  h.give("x");
  EXPECT_EQ(h.m().state, State::Held);
  h.host->lockTaken = true;
  h.advance(2ms);
  EXPECT_EQ(h.host->rechecks, 0);
  h.host->lockTaken = false;
  h.advance(2ms);
  h.advance(2ms);
  EXPECT_GE(h.host->rechecks, 2);
  EXPECT_EQ(h.m().state, State::Held);
  EXPECT_FALSE(h.out()->reading());
  h.host->holdForClients = false;
  h.advance(2ms);
  EXPECT_EQ(h.m().state, State::Reading);
  EXPECT_TRUE(h.out()->reading());
  const int asked = h.host->rechecks;
  h.advance(10ms);
  EXPECT_EQ(h.host->rechecks, asked) << "still asking after the hold ended";
}

// An echo goes out alone and is parsed where it was read; a larger read
// starts a join that the next reads add to, and it goes out when its wait
// is over or its size reached, whichever is first.
TEST_F(ReaderHarness, EchoesGoOutAtOnceAndAFloodsReadsAreJoined) {
  h.start();
  h.give("ab");
  ASSERT_EQ(h.host->handed, std::vector<std::string>{"ab"});
  EXPECT_EQ(h.host->parsedHere, 2u) << "an echo waited for the parsing loop";
  EXPECT_EQ(h.parser->queued(), 0u);

  const std::string a(3000, 'a'), b(3000, 'b');
  h.give(a);
  EXPECT_TRUE(h.out()->reading()) << "the join's next read";
  h.give(b);
  EXPECT_EQ(h.host->handed.size(), 1u) << "a join went out before its wait";
  h.advance(1ms);
  ASSERT_EQ(h.host->handed.size(), 2u);
  EXPECT_EQ(h.host->handed[1], a + b);

  for (int i = 0; i < 4; ++i) h.give(kRead);
  ASSERT_EQ(h.host->handed.size(), 3u) << "a join at its size waited for its time";
  EXPECT_EQ(h.host->handed[2].size(), 4 * kRead.size());
  EXPECT_GT(h.parser->queued(), 0u) << "a flood's parse is the parsing loop's";
}

// An echo's send (the clients' pumps, run with the loop's deferred work) is
// the last thing its read's turn does: the echo is parsed and the next
// read armed ahead of it, so nothing is left for the loop between the send
// and its sleep for the client the send wakes to preempt.
TEST_F(ReaderHarness, AnEchoIsSentAfterItsParseAndTheNextReadAreDone) {
  h.start();
  struct AtSend {
    bool readArmed;
    size_t parsed;
  };
  std::vector<AtSend> sends;
  h.home->onRunDeferred = [&] { sends.push_back({h.out()->reading(), h.host->parsedHere}); };
  h.give("ab");
  ASSERT_EQ(h.host->handed, std::vector<std::string>{"ab"});
  ASSERT_EQ(sends.size(), 1u) << "the pumps ran more than once for one echo";
  EXPECT_TRUE(sends[0].readArmed) << "the next read was armed after the send";
  EXPECT_EQ(sends[0].parsed, 2u) << "the echo was parsed after the send";
}

// While the session's lock is taken, output waits in the reader and the
// reads go on up to a bound, then stop; the hand-over is tried again soon
// (then every millisecond), and once the lock is free all of it goes in one
// chunk and the reads resume.
TEST_F(ReaderHarness, ATakenLockKeepsTheOutputUpToItsBoundThenStopsTheReads) {
  h.start();
  h.host->lockTaken = true;
  std::string given;
  for (char c = 'a'; h.out()->reading(); ++c) {
    ASSERT_LT(given.size(), 2 * session::reader::kUnsentMax) << "the reads never stopped";
    const std::string r(kRead.size(), c);
    h.give(r);
    given += r;
  }
  EXPECT_EQ(h.m().state, State::Full);
  EXPECT_GE(given.size(), session::reader::kUnsentMax);
  EXPECT_LT(given.size(), session::reader::kUnsentMax + kRead.size());
  EXPECT_TRUE(h.host->handed.empty());
  EXPECT_EQ(h.m().retries, session::reader::kQuickRetries + 1) << "quick retries, then the timer";
  EXPECT_EQ(h.home->queued(), 0u) << "a spin on the loop while the lock is held";

  h.host->lockTaken = false;
  h.advance(1ms);
  ASSERT_EQ(h.host->handed.size(), 1u);
  EXPECT_EQ(h.host->handed[0], given);
  EXPECT_EQ(h.m().state, State::Reading);
  EXPECT_TRUE(h.out()->reading());
}

// A flood moves to the bulk loop and a calm console back: each move lets go
// of every watch on the loop left, output read meanwhile is handed over in
// order, and a callback that the old loop still runs (here a readiness that
// came with the read that moved) touches nothing.
TEST_F(ReaderHarness, AFloodMovesToTheBulkLoopAndBackAndTheOldLoopsCallbacksAreIgnored) {
  h.start();
  std::string given;
  for (int i = 0; i < 19; ++i) {
    h.w.now += 1ms;
    h.give(kRead);
    given += kRead;
  }
  ASSERT_EQ(h.m().place, Place::Home);
  // The read that makes the rate a flood's, with the close wake-up's
  // readiness queued behind it on the same loop.
  h.w.now += 1ms;
  h.out()->give(kRead);
  given += kRead;
  h.home->on(FakeHost::kWake)->readable();
  ASSERT_TRUE(h.home->runOne());
  ASSERT_EQ(h.m().state, State::Moving);
  EXPECT_EQ(h.home->on(FakeHost::kOut), nullptr);
  EXPECT_EQ(h.home->on(FakeHost::kWake), nullptr);
  EXPECT_EQ(h.home->on(FakeHost::kExit), nullptr);
  h.bulk->run();
  ASSERT_EQ(h.m().place, Place::Bulk);
  // Only now does the old loop run its leftovers (on its own thread, in the
  // product): the readiness, cancelled timers.
  h.home->run();
  EXPECT_TRUE(h.bulk->on(FakeHost::kWake)->waiting());
  EXPECT_TRUE(h.bulk->on(FakeHost::kExit)->waiting());
  ASSERT_TRUE(h.bulk->on(FakeHost::kOut)->reading());

  // On the bulk loop a flood's read takes what else is there at once.
  h.host->drainable = {std::string(5000, 'd'), std::string(7000, 'e')};
  h.w.now += 1ms;
  h.give(kRead);
  given += kRead + std::string(5000, 'd') + std::string(7000, 'e');
  EXPECT_TRUE(h.host->drainable.empty());

  // Calm, well under a stream's rate: back home.
  h.w.now += 300ms;
  h.give("calm");
  given += "calm";
  ASSERT_EQ(h.m().state, State::Moving);
  h.home->run();
  h.bulk->run();
  EXPECT_EQ(h.m().place, Place::Home);
  EXPECT_EQ(h.bulk->on(FakeHost::kOut), nullptr);
  EXPECT_TRUE(h.home->on(FakeHost::kOut)->reading());
  h.settle();
  EXPECT_EQ(h.host->allHanded(), given);
}

// A console that keeps printing at a log's pace, under a flood's rate,
// moves to the bulk loop once it has done so for a while and stays there
// while it goes on, also when it slows for a moment; a TUI's pace of
// redraws never moves, and a console moved back home once it calms down.
TEST_F(ReaderHarness, ASteadyStreamMovesToTheBulkLoopAndStaysThereWhileItStreams) {
  std::string given;
  // A read of `bytes` every 10 ms for `d`; the place at the end.
  auto stream = [&](size_t bytes, std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 10ms) {
      const std::string chunk(bytes, char('a' + given.size() % 26));
      h.give(chunk);
      given += chunk;
      h.advance(10ms);
    }
    return h.m().place;
  };
  h.start();
  EXPECT_EQ(stream(3000, 2s), Place::Home) << "300 KB/s of redraws left the interactive loops";
  EXPECT_EQ(stream(10000, 200ms), Place::Home) << "a short burst of a log's pace moved at once";
  EXPECT_EQ(stream(10000, 600ms), Place::Bulk) << "a steady 1 MB/s stream stayed on a shared loop";
  EXPECT_EQ(stream(10000, 2s), Place::Bulk);
  EXPECT_EQ(stream(3000, 1s), Place::Bulk) << "a stream that slowed went back at once";
  h.advance(300ms);
  h.give("ok");
  given += "ok";
  h.settle();
  EXPECT_EQ(h.m().place, Place::Home) << "a calm console stayed on the bulk loop";
  EXPECT_EQ(h.host->allHanded(), given);
}

// A console read on the bulk loop is parsed there, between its reads; when
// the session's lock is taken there, the parsing loop takes that slice over
// (the bulk loop waits for no lock) and the next comes back to the bulk
// loop; all of the output is parsed. Back home, its parse goes back to the
// parsing loop.
TEST_F(ReaderHarness, AConsoleReadOnTheBulkLoopIsParsedThereAndNeverWaitsForTheLock) {
  constexpr size_t kSlice = 16 * 1024;  // one parse turn's share
  h.start();
  floodToBulk();
  h.settle();
  const size_t parsedElsewhere = h.host->parsedBy["parser"] + h.host->parsedBy["home"];
  for (int i = 0; i < 8; ++i) {
    h.w.now += 1ms;
    h.give(kRead);
  }
  h.advance(2ms);
  EXPECT_GT(h.host->parsedBy["bulk"], 0u);
  EXPECT_EQ(h.host->parsedBy["parser"] + h.host->parsedBy["home"], parsedElsewhere)
      << "output read on the bulk loop was parsed on a shared loop";
  EXPECT_EQ(h.host->unparsed, 0u);

  // The lock is taken just as the bulk loop's parse turn comes, and let go
  // once the parsing loop's turn has it.
  bool took = false;
  h.host->beforeParse = [&] {
    if (h.w.running == "bulk" && !took) took = h.host->lockTaken = true;
    if (h.w.running == "parser") h.host->lockTaken = false;
  };
  const size_t onBulk = h.host->parsedBy["bulk"];
  for (int i = 0; i < 8; ++i) {
    h.w.now += 1ms;
    h.give(kRead);
  }
  h.advance(2ms);
  ASSERT_TRUE(took);
  EXPECT_EQ(h.host->parsedBy["parser"], parsedElsewhere + kSlice) << "the parsing loop kept the parse, or never had it";
  EXPECT_GT(h.host->parsedBy["bulk"], onBulk + kSlice) << "the parse did not come back to the bulk loop";
  EXPECT_EQ(h.host->unparsed, 0u) << "output was left unparsed";
  EXPECT_EQ(h.m().place, Place::Bulk);

  // Calm: read at home again, and parsed on the shared loops again.
  h.host->beforeParse = nullptr;
  for (int i = 0; i < 2 && h.m().place == Place::Bulk; ++i) {
    h.w.now += 300ms;
    h.give("calm");
    h.settle();
  }
  ASSERT_EQ(h.m().place, Place::Home);
  const size_t bulkBefore = h.host->parsedBy["bulk"];
  const size_t sharedBefore = h.host->parsedBy["parser"] + h.host->parsedBy["home"];
  h.w.now += 300ms;
  h.give(kRead);
  h.advance(2ms);
  h.advance(2ms);
  EXPECT_EQ(h.host->parsedBy["bulk"], bulkBefore) << "a console read at home was parsed on the bulk loop";
  EXPECT_EQ(h.host->parsedBy["parser"] + h.host->parsedBy["home"], sharedBefore + kRead.size());
  EXPECT_EQ(h.host->unparsed, 0u);
}

// The parser may resume a held reader at any moment, also while it moves:
// a resume that reaches the new loop before the reader has arrived there is
// kept for the arrival (neither a read on no watch, nor lost).
TEST_F(ReaderHarness, AResumeThatOvertakesAMoveIsKeptForTheArrival) {
  h.start();
  for (int i = 0; i < 4; ++i) {
    h.w.now += 1ms;
    h.give(kRead);
  }
  ASSERT_EQ(h.host->handed.size(), 1u);
  // A join with its next read in flight, whose hand-over holds the reads.
  h.w.now += 1ms;
  h.give(kRead);
  h.host->holdAt = 1;
  h.w.now += 1ms;
  h.home->fireDue();
  h.home->run();
  ASSERT_EQ(h.m().state, State::Held);
  ASSERT_TRUE(h.out()->reading());
  // That read makes the rate a flood's; the parser's resume comes just as
  // the reader posts its arrival to the bulk loop.
  h.host->holdAt = SIZE_MAX;
  h.bulk->beforeNextPost = [&] { h.host->resume(); };
  h.w.now += 14ms;
  h.give(kRead);
  ASSERT_EQ(h.m().state, State::Moving);
  h.bulk->run();
  EXPECT_EQ(h.m().place, Place::Bulk);
  EXPECT_EQ(h.m().state, State::Reading);
  EXPECT_TRUE(h.bulk->on(FakeHost::kOut)->reading()) << "the resume was lost";
}

// The exit descriptor's readiness is a hint: while the child lives it ends
// nothing, on its own loop or on the bulk loop, and it is watched for
// again; the output and the close wake-up go on being waited for.
TEST_F(ReaderHarness, ASpuriousExitReadinessLeavesTheConsoleAlive) {
  h.start();
  for (bool flood : {false, true}) {
    if (flood) floodToBulk();
    const int confirms = h.host->confirms;
    h.current().on(FakeHost::kExit)->readable();
    h.current().run();
    EXPECT_EQ(h.host->confirms, confirms + 1) << flood;
    EXPECT_FALSE(h.host->finished) << flood;
    EXPECT_FALSE(h.m().childGone) << flood;
    EXPECT_TRUE(h.current().on(FakeHost::kExit)->waiting()) << flood;
    // The other descriptors' waits are their own, untouched by it.
    EXPECT_TRUE(h.current().on(FakeHost::kWake)->waiting()) << flood;
    ASSERT_TRUE(h.out()->reading()) << flood;
    h.give("still here");
    h.settle();
    EXPECT_EQ(h.host->handed.back().substr(h.host->handed.back().size() - 10), "still here") << flood;
  }
}

// How a console ends: with a hang-up (the output read last goes in ahead
// of the end, even when the session's lock was taken), with the child's
// exit (after a quiet spell, which output restarts and a hold for the
// parser prolongs), found by a poll where no descriptor tells it, or with
// close(). Everything bound to the loop is let go, once.
TEST_F(ReaderHarness, TheConsoleEndsWithAHangUpTheChildsExitOrClose) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> run;
  } cases[] = {
      {"hang-up with output the lock kept",
       [](Harness& h) {
         h.host->lockTaken = true;
         h.give("last words");
         h.out()->endOfFile();
         h.home->run();
         EXPECT_EQ(h.host->last, "last words");
         EXPECT_TRUE(h.host->handed.empty());
       }},
      {"the child's exit, then a quiet spell",
       [](Harness& h) {
         h.host->childAlive = false;
         h.home->on(FakeHost::kExit)->readable();
         h.home->run();
         EXPECT_TRUE(h.m().childGone);
         h.advance(40ms);
         h.give("bye");
         h.advance(40ms);
         EXPECT_FALSE(h.host->finished) << "output during the quiet spell did not restart it";
         h.advance(10ms);
         EXPECT_TRUE(h.host->finished);
         EXPECT_EQ(h.host->allHanded(), "bye");
       }},
      {"the child's exit while held for the parser",
       [](Harness& h) {
         h.host->holdAt = 2;
         h.give("held");
         h.host->childAlive = false;
         h.home->on(FakeHost::kExit)->readable();
         h.w.now += 200ms;
         h.home->fireDue();
         h.home->run();
         h.w.now += 200ms;
         h.home->fireDue();
         h.home->run();
         EXPECT_FALSE(h.host->finished) << "ended while output waited for the parser";
         h.parser->run();
         h.advance(50ms);
         EXPECT_TRUE(h.host->finished);
       }},
      {"no exit descriptor: the exit is polled",
       [](Harness& h) {
         h.advance(100ms);
         h.advance(100ms);
         EXPECT_FALSE(h.host->finished);
         h.host->childAlive = false;
         h.advance(100ms);
         EXPECT_TRUE(h.m().childGone);
         h.advance(50ms);
         EXPECT_TRUE(h.host->finished);
       }},
      {"close()",
       [](Harness& h) {
         h.host->closed = true;
         h.home->on(FakeHost::kWake)->readable();
         h.home->run();
         EXPECT_TRUE(h.host->finished);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    if (std::string(c.name).starts_with("no exit")) fresh.host->hasExitFd = false;
    fresh.start();
    c.run(fresh);
    EXPECT_EQ(fresh.m().state, State::Ended);
    for (int fd : {FakeHost::kOut, FakeHost::kWake, FakeHost::kExit}) EXPECT_EQ(fresh.home->on(fd), nullptr) << fd;
    // Whatever comes later (a lock let go, time) hands nothing more over.
    const size_t handed = fresh.host->handed.size();
    fresh.host->lockTaken = false;
    fresh.advance(1s);
    EXPECT_EQ(fresh.host->handed.size(), handed);
    EXPECT_FALSE(fresh.home->anyTimerArmed());
    for (auto& m : fresh.w.misuse) ADD_FAILURE() << m;
  }
}
