// Resize and reprint suppression: a held repaint reaches clients as exactly
// one snapshot once the console went quiet.
#include "input_pty_fixture.hpp"
#include "session/reprint_suppression.hpp"
#include "session/session_start.hpp"
#include "term/repaint_snapshot.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

using namespace inputtest;

namespace {
// Takes what is queued at this moment and never waits, so the frames must already be there when it
// is called. Draining empties the queue: a second call on it returns only frames queued since the
// first.
std::vector<std::string> drainFrames(session::ControlQueue& q) {
  std::vector<std::string> out;
  while (auto f = q.tryTake()) out.push_back(*f);
  return out;
}
}  // namespace

TEST(ResizeReprint, StormYieldsOneSnapshotAfterTheQuietTime) {
  TempFile log;
  auto m = session::NewManager();
  useFakeHarness(*m, "quiet", log.path);
  auto s = createReady(*m);
  auto att = s->AttachWithMeta(0, 0, false);
  auto ctrl = s->AttachCtrl();

  // Every grid change makes the harness repaint its screen.
  int changed = 0;
  // Widths 92 down to 81 are twelve different grids, so each call counts as a change and the last
  // one leaves 81 columns.
  for (int c = 92; c > 80; c--) changed += s->Resize(int16_t(c), 30) ? 1 : 0;
  auto lastResize = std::chrono::steady_clock::now();
  EXPECT_EQ(changed, 12);
  EXPECT_TRUE(s->reprint().active());

  // Collecting runs for the full two seconds instead of stopping at the first chunk, since a
  // second snapshot or a leaked piece of raw repaint would only show up later.
  std::vector<std::string> chunks;
  std::vector<double> at;
  auto end = lastResize + 2s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto c = att.queue->take(50ms)) {
      chunks.push_back(**c);
      at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - lastResize).count());
    }
  }
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(s->hasLivePTY());
  EXPECT_TRUE(chunks[0].starts_with(term::kRepaintPrefix));
  // The harness reports rows before columns, so this is its answer to the last grid, 81x30, and
  // not to an earlier one of the storm.
  EXPECT_NE(chunks[0].find("repaint 30 81"), std::string::npos)
      << util::goQuote(chunks[0]);  // the emulator saw the repaint
  // Measured from the last resize: the lower bound shows that the snapshot waited for quiet, the
  // upper one leaves room for a slow machine.
  EXPECT_GE(at[0], 0.13);
  EXPECT_LT(at[0], 1.6);
  EXPECT_FALSE(s->reprint().active());
  // Equal numbers mean that nothing entered the ring after the snapshot.
  EXPECT_EQ(s->lastReprintSeq(), s->ringSeq());
  EXPECT_EQ(s->reprint().armAt(), 0);

  auto frames = drainFrames(*ctrl);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames.back(), R"({"type":"resize","cols":81,"rows":30})");
  EXPECT_EQ(s->Grid(), (std::pair<int16_t, int16_t>{81, 30}));

  // A resume from before the snapshot is served a snapshot, not ring bytes.
  auto resumed = s->AttachWithMeta(s->lastReprintSeq() - 1, 1, true);
  EXPECT_FALSE(resumed.meta.resumed);
  m->Remove(s->ID);
}

TEST(ResizeReprint, RefusedAndUnchangedGrids) {
  auto s = std::make_shared<session::Session>(sesstest::grid(80, 24, 0));
  auto ctrl = s->AttachCtrl();
  // Besides sides that are too small or too large, the area counts: 1025x1024 is 1,049,600 cells
  // and 2048x513 is 1,050,624, both refused although neither side is out of range by itself.
  for (auto [c, r] : std::vector<std::pair<int, int>>{
           {0, 24}, {1, 24}, {5000, 24}, {-3, 24}, {80, 4097}, {80, 1}, {4096, 4096}, {1025, 1024}, {2048, 513}})
    EXPECT_FALSE(s->Resize(int16_t(c), int16_t(r))) << c << "x" << r;
  EXPECT_FALSE(s->Resize(80, 24));
  EXPECT_TRUE(drainFrames(*ctrl).empty());
  EXPECT_EQ(s->Grid(), std::make_pair(int16_t(80), int16_t(24)));
  // An archived session (no console) is resized too.
  EXPECT_TRUE(s->Resize(100, 30));
  EXPECT_EQ(drainFrames(*ctrl), (std::vector<std::string>{R"({"type":"resize","cols":100,"rows":30})"}));
}

// The escape sequence switches to the alternate screen. The resize is still accepted there, but it
// arms no suppression, so the program's repaint goes straight through.
TEST(ResizeReprint, AlternateScreenIsNotHeldBack) {
  auto s = std::make_shared<session::Session>(sesstest::grid(80, 24, 0));
  s->startOutput(term::kRingDefaultBytes, 80, 24);
  (void)s->emulator()->write("\x1b[?1049hfull screen");
  EXPECT_TRUE(s->Resize(100, 30));
  EXPECT_FALSE(s->reprint().active());
}

// A repeated grid returns false either way, but one second after arming it moves the deadline to
// now plus 380 ms, giving 1.38 s. At three seconds the suppression is too old, and the deadline
// stays put, so repeated requests can't hold output forever.
TEST(ResizeReprint, SameGridKeepsOnlyAYoungSuppressionAlive) {
  util::FakeClock clock;
  util::ScopedClock scoped(clock);
  auto s = std::make_shared<session::Session>(sesstest::grid(80, 24, 0));
  s->startOutput(term::kRingDefaultBytes, 80, 24);
  ASSERT_TRUE(s->Resize(100, 30));
  ASSERT_TRUE(s->reprint().active());
  const int64_t armed = util::steadyNanos();
  EXPECT_EQ(s->reprint().armAt(), armed);
  EXPECT_EQ(s->reprint().deadline(), armed + 380'000'000);

  // The system time being set back changes nothing: the times are steady.
  clock.stepWall(-1h);
  clock.advance(1s);
  EXPECT_FALSE(s->Resize(100, 30));
  EXPECT_EQ(s->reprint().deadline(), armed + 1'380'000'000);
  EXPECT_EQ(s->reprint().quietAt(), armed + 1'000'000'000);

  clock.advance(2s);  // 3 s after arming, still held by output
  EXPECT_FALSE(s->Resize(100, 30));
  EXPECT_EQ(s->reprint().deadline(), armed + 1'380'000'000);
}

TEST(ResizeReprint, SettleKeepsTheScrollbackWhenNothingWasSaved) {
  auto s = std::make_shared<session::Session>();
  s->startOutput(term::kRingDefaultBytes, 20, 5);
  std::string lines;
  for (int i = 0; i < 30; i++) lines += util::sprintf("line %d\r\n", i);
  (void)s->emulator()->write(lines);
  // Thirty ended lines plus the cursor's row need 31 rows; five stay on screen and 26 scroll off.
  const size_t before = s->emulator()->scrollbackLen();
  ASSERT_GT(before, 20u);
  // Suppression published with its saved scrollback already taken:
  // settling must not replace the scrollback with nothing.
  s->reprint().arm(util::steadyNanos(), *s->emulator());
  // Taking the saved scrollback empties its slot while the suppression stays active, which is the
  // state settling has to cope with.
  ASSERT_TRUE(s->reprint().takeSaved());
  s->settleReprint();
  EXPECT_EQ(s->emulator()->scrollbackLen(), before);
  EXPECT_FALSE(s->reprint().active());
  EXPECT_EQ(s->lastReprintSeq(), s->ringSeq());
  EXPECT_TRUE(s->ringText().starts_with(term::kRepaintPrefix));
}

TEST(ResizeReprint, SettleRestoresTheScrollbackSavedAtArming) {
  auto s = std::make_shared<session::Session>(sesstest::grid(20, 5, 0));
  s->startOutput(term::kRingDefaultBytes, 20, 5);
  (void)s->emulator()->write("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\n");
  // Only the width changes in the resize below, so no rows move between screen and scrollback and
  // the two lengths can be compared directly.
  const size_t saved = s->emulator()->scrollbackLen();
  ASSERT_TRUE(s->Resize(30, 5));
  // The held repaint scrolls more lines off; they leave no trace.
  (void)s->emulator()->write("\x1b[2Jx\r\ny\r\nz\r\nw\r\nv\r\nu\r\n");
  EXPECT_GT(s->emulator()->scrollbackLen(), saved);
  s->settleReprint();
  EXPECT_EQ(s->emulator()->scrollbackLen(), saved);
}

// The arguments are now, the deadline and the last output. Reaching the deadline ends the wait
// even after just 10 ms of quiet. For age, 1999 ms is still young and 2000 ms is not, while an
// arming time of 0 counts as young whatever the clock says.
TEST(ReprintTiming, SettlingRule) {
  const int64_t ms = 1'000'000;
  EXPECT_TRUE(session::reprintStillSettling(1000 * ms, 1200 * ms, 900 * ms));    // quiet 100 ms
  EXPECT_FALSE(session::reprintStillSettling(1000 * ms, 1200 * ms, 860 * ms));   // quiet 140 ms
  EXPECT_FALSE(session::reprintStillSettling(1200 * ms, 1200 * ms, 1190 * ms));  // deadline
  EXPECT_TRUE(session::reprintYoungEnough(5000 * ms, 0));
  EXPECT_TRUE(session::reprintYoungEnough(5000 * ms, 3001 * ms));
  EXPECT_FALSE(session::reprintYoungEnough(5000 * ms, 3000 * ms));
}
