// The host's sweep of the output rings: once a session's output stops,
// every sealed block of its ring ends compressed, a bounded number per
// tick, and what the ring replays stays byte for byte what was printed.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "session/ring_sweeper.hpp"
#include "session_test_support.hpp"

using namespace session;
using sesstest::bareSession;
using sesstest::feed;

namespace {

constexpr size_t kBlock = term::OutputRing::kBlockBytes;

// Coloured log lines from line `from` on, about `bytes` of them.
std::string logLines(size_t bytes, size_t& line) {
  std::string out;
  for (; out.size() < bytes; line++)
    out += "\x1b[32mINFO\x1b[0m worker " + std::to_string(line % 7) + " served request " + std::to_string(line) +
           " in " + std::to_string(line * 37 % 1000) + " ms\r\n";
  return out;
}

// A sweeper driven by the test: the delays it asks for are recorded and
// its ticks run at the times the test names.
struct Sweep {
  std::vector<std::chrono::milliseconds> armed;
  std::shared_ptr<RingSweeper> sw;
  explicit Sweep(size_t blocksPerTick)
      : sw(std::make_shared<RingSweeper>(
            RingSweeper::Options{std::chrono::milliseconds(100), std::chrono::milliseconds(2), blocksPerTick},
            [this](std::chrono::milliseconds d) { armed.push_back(d); })) {}
};

size_t plainBlocks(Session& s) { return s.outputStats().ringSealedPlain; }

// Feeds about `blocks` blocks of log output in chunks larger than a block
// (as a flood's joined reads come); what was fed is appended to `all`.
void flood(Session& s, size_t blocks, size_t& line, std::string& all) {
  for (size_t i = 0; i < blocks; i++) {
    std::string chunk = logLines(kBlock + kBlock / 3, line);
    feed(s, chunk);
    all += chunk;
  }
}

}  // namespace

TEST(RingSweep, EveryBlockEndsCompressedOnceQuietAndReplaysExactly) {
  Sweep sweep(3);
  session::SessionOptions listed;
  listed.ringSweeper = sweep.sw;
  auto s = bareSession(80, 24, 16 * kBlock, listed);
  size_t line = 0;
  std::string all;
  flood(*s, 8, line, all);
  const util::SteadyTime beforeLast = util::steadyNow();
  flood(*s, 1, line, all);
  const size_t sealed = plainBlocks(*s);
  ASSERT_GE(sealed, 10u);
  // Listed once, however many blocks were sealed.
  ASSERT_EQ(sweep.armed, std::vector{std::chrono::milliseconds(100)});

  // Output still coming: left to the parse turns.
  auto t = sweep.sw->tick(beforeLast);
  EXPECT_EQ(t.compressed, 0u);
  EXPECT_EQ(t.listed, 1u);
  EXPECT_EQ(plainBlocks(*s), sealed);
  EXPECT_EQ(sweep.armed.back(), std::chrono::milliseconds(100));

  // Quiet: a few blocks per tick, the next tick soon, until none is left.
  const util::SteadyTime quiet = util::steadyNow() + std::chrono::hours(1);
  size_t total = 0;
  for (int i = 0; i < 100 && plainBlocks(*s) > 0; i++) {
    const size_t armedBefore = sweep.armed.size();
    t = sweep.sw->tick(quiet);
    ASSERT_LE(t.compressed, 3u);
    ASSERT_GT(t.compressed, 0u);
    total += t.compressed;
    if (plainBlocks(*s) > 0) ASSERT_EQ(sweep.armed.back(), std::chrono::milliseconds(2));
    else ASSERT_EQ(sweep.armed.size(), armedBefore) << "nothing left: no further tick";
  }
  EXPECT_EQ(total, sealed);
  EXPECT_EQ(t.listed, 0u);
  const OutputStats st = s->outputStats();
  EXPECT_LT(st.ringHeldBytes, st.ringBytes / 2) << "held " << st.ringHeldBytes << " of " << st.ringBytes;

  // Then a block sealed later (plain) beside the compressed ones and the
  // open one: every read across them gives the bytes printed.
  flood(*s, 1, line, all);
  EXPECT_EQ(sweep.armed.back(), std::chrono::milliseconds(100)) << "a new sealed block lists the ring again";
  ASSERT_GT(plainBlocks(*s), 0u);
  const std::string want = all.substr(all.size() - s->outputStats().ringBytes);
  EXPECT_TRUE(s->ringText() == want);
  const uint64_t cur = s->ringSeq();
  for (uint64_t back :
       {uint64_t(1), uint64_t(kBlock / 2), uint64_t(kBlock + 77), uint64_t(5 * kBlock + 3), uint64_t(want.size())}) {
    AttachResult r = s->AttachWithMeta(cur - back, 1, true);
    ASSERT_TRUE(r.meta.resumed) << back;
    EXPECT_TRUE(r.replay == want.substr(want.size() - back)) << "resume " << back << " bytes back";
    s->Detach(r.queue);
  }
}

// A prompt's or a spinner's output never brings the sweep (no timer, no
// wake-up for it); a quarter megabyte of output does once it is quiet,
// whose pages not in use then go back (the lines and the ring read the
// same afterwards), and the ring leaves the sweep.
TEST(RingSweep, OnlyMuchOutputBringsTheSweepAndTheRingLeavesItOnceQuiet) {
  Sweep sweep(3);
  session::SessionOptions listed;
  listed.ringSweeper = sweep.sw;
  auto s = bareSession(80, 24, 16 * kBlock, listed);
  std::string all;
  for (int i = 0; i < 300; i++) {
    const std::string frame =
        "\r\x1b[2K\x1b[36m" + std::to_string(i % 10) + "\x1b[0m Working (" + std::to_string(i) + "s) esc to interrupt";
    feed(*s, frame);
    all += frame;
  }
  EXPECT_TRUE(sweep.armed.empty()) << "a spinner's redraws listed the ring";

  size_t line = 0;
  while (all.size() < 300 * 1024) {
    std::string chunk = logLines(2000, line);
    feed(*s, chunk);
    all += chunk;
  }
  ASSERT_EQ(sweep.armed.size(), 1u);
  const std::string screen = s->emulator()->renderScreen();
  const std::string scrollback = s->emulator()->scrollbackText();
  const util::SteadyTime quiet = util::steadyNow() + std::chrono::hours(1);
  RingSweeper::Tick t;
  for (int i = 0; i < 100; i++)
    if ((t = sweep.sw->tick(quiet)).listed == 0) break;
  EXPECT_EQ(t.listed, 0u);
  EXPECT_EQ(plainBlocks(*s), 0u);
  EXPECT_TRUE(s->ringText() == all);
  EXPECT_EQ(s->emulator()->scrollbackText(), scrollback);
  EXPECT_EQ(s->emulator()->renderScreen(), screen);
  // More output after the release lands as usual.
  feed(*s, logLines(3000, line));
  EXPECT_NE(s->emulator()->scrollbackText(), scrollback);
}

// The budget of a tick is shared by every listed ring; a session whose lock
// is held is passed over, not waited for; a session that went is dropped.
TEST(RingSweep, TicksShareTheirBudgetAndWaitForNoLock) {
  Sweep sweep(4);
  std::vector<SessionPtr> ss;
  size_t line = 0;
  std::string all;
  // The first session's parse can be held once, with its lock, as a parse
  // on another thread would hold it.
  std::atomic<bool> holdNextParse{false};
  std::promise<void> held, release;
  session::SessionOptions listed;
  listed.ringSweeper = sweep.sw;
  for (int i = 0; i < 3; i++) {
    session::SessionOptions o = listed;
    if (i == 0) {
      o.seams.parsing = [&] {
        if (!holdNextParse.exchange(false)) return;
        held.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
      };
    }
    ss.push_back(bareSession(80, 24, 16 * kBlock, o));
    flood(*ss.back(), 4, line, all);
  }
  const size_t each = plainBlocks(*ss[0]);
  ASSERT_GE(each, 5u);
  ss.pop_back();  // the third goes while listed
  const util::SteadyTime quiet = util::steadyNow() + std::chrono::hours(1);
  {
    // Another thread holds the first session's lock through a tick.
    holdNextParse = true;
    std::thread holder([s = ss[0]] { (void)s->inspectSnapshot(); });
    const bool isHeld = held.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const RingSweeper::Tick t = isHeld ? sweep.sw->tick(quiet) : RingSweeper::Tick{};
    release.set_value();
    holder.join();
    ASSERT_TRUE(isHeld);
    EXPECT_EQ(t.compressed, 4u);
    EXPECT_EQ(t.listed, 2u);
    EXPECT_EQ(plainBlocks(*ss[1]), each - 4) << "the free session got the whole budget";
  }
  EXPECT_EQ(plainBlocks(*ss[0]), each);
  for (int i = 0; i < 100 && (plainBlocks(*ss[0]) || plainBlocks(*ss[1])); i++)
    ASSERT_LE(sweep.sw->tick(quiet).compressed, 4u);
  EXPECT_EQ(plainBlocks(*ss[0]), 0u);
  EXPECT_EQ(plainBlocks(*ss[1]), 0u);
  EXPECT_EQ(sweep.sw->tick(quiet).listed, 0u);
}

// Wired up for real: a session's ring is swept by its manager's timer once
// its output stops.
TEST(RingSweep, TheManagersTimerSweepsAQuietRing) {
  auto m = NewManager();
  session::SessionOptions managed;
  managed.manager = m;
  auto s = bareSession(80, 24, 16 * kBlock, managed);
  size_t line = 0;
  std::string all;
  flood(*s, 6, line, all);
  ASSERT_GT(plainBlocks(*s), 0u);
  EXPECT_TRUE(sesstest::waitFor([&] { return plainBlocks(*s) == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(s->ringText() == all.substr(all.size() - s->outputStats().ringBytes));
}
