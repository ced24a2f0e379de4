// Session output: ring and sequence numbers, subscribers and their drop
// rules, attach with resume, the alternate-screen capture, reprint holding.
#include <gtest/gtest.h>

#include "session/control_frames.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "session_test_support.hpp"
#include "term/repaint_snapshot.hpp"
#include "util/json.hpp"

using namespace session;
using sesstest::bareSession;
using sesstest::feed;

TEST(SessionOutput, ChunksReachRingEmulatorAndSubscribersInOrder) {
  auto s = bareSession();
  auto a = s->AttachWithMeta(0, 0, false);
  auto b = s->AttachWithMeta(0, 0, false);
  const uint64_t start = s->ringSeq();
  feed(*s, "hello ");
  feed(*s, "world\r\n");
  EXPECT_EQ(s->ringSeq(), start + 13);
  const std::string ring = s->ringText();
  EXPECT_EQ(ring.substr(ring.size() - 13), "hello world\r\n");
  for (auto* q : {a.queue.get(), b.queue.get()}) {
    ASSERT_EQ(q->size(), 2u);
    EXPECT_EQ(**q->tryTake(), "hello ");
    EXPECT_EQ(**q->tryTake(), "world\r\n");
  }
  EXPECT_NE(s->emulator()->screenText().find("hello world"), std::string::npos);
  EXPECT_EQ(s->outputStats().gridSeq, 2u);
  EXPECT_NE(s->outputStats().lastOutput, util::WallTime{});
  EXPECT_EQ(s->attention().bytesSinceInput, 13);

  // A window-title OSC reaches the ring and subscribers, not the emulator.
  feed(*s, "\x1b]0;title\x07");
  EXPECT_EQ(**a.queue->tryTake(), "\x1b]0;title\x07");
  s->Detach(a.queue);
  EXPECT_TRUE(a.queue->closed());
  feed(*s, "x");
  EXPECT_EQ(s->outputStats().subscribers, 1u);
}

// An OSC longer than the filter holds is given up, and the rest of it shows
// as ordinary output: the emulator never sees a sequence it would swallow
// whole.
TEST(SessionOutput, AnOverLongOSCSpillsOntoTheScreen) {
  auto s = bareSession();
  const std::string osc = "\x1b]0;" + std::string(9000, 'x') + "SPILLED\x07";
  feed(*s, osc);
  feed(*s, "after");
  const std::string screen = s->emulator()->screenText();
  EXPECT_NE(screen.find("SPILLED"), std::string::npos) << screen;
  EXPECT_NE(screen.find("after"), std::string::npos) << screen;
  const std::string ring = s->ringText();
  EXPECT_NE(ring.find(osc), std::string::npos) << "the ring keeps the bytes as they came";
}

// A hand-over that may parse (the reader's, for an echo) parses a small
// backlog in the same hold of the lock: the screen shows it and nothing
// waits for a parse turn. A backlog past the bound, or a hand-over that may
// not parse, is left to the parse turns.
TEST(SessionOutput, AHandOverParsesASmallBacklogInTheSameHold) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t parseUpTo;
    bool parsed;
  };
  const Case cases[] = {
      {"an echo", 1, 4096, true},
      {"a backlog at the bound", 4096, 4096, true},
      {"a backlog past the bound", 4097, 4096, false},
      {"a hand-over that may not parse", 1, 0, false},
  };
  for (const auto& c : cases) {
    auto s = bareSession();
    std::string chunk(c.bytes, 'e');
    auto h = s->tryHandOver(chunk, c.parseUpTo);
    ASSERT_TRUE(h) << c.name;
    EXPECT_TRUE(chunk.empty()) << c.name;
    EXPECT_EQ(h->parse.has_value(), c.parsed) << c.name;
    EXPECT_FALSE(h->parse && h->parse->more) << c.name;
    EXPECT_EQ(h->unparsed, c.parsed ? 0u : c.bytes) << c.name;
    EXPECT_EQ(s->outputStats().unparsedBytes, h->unparsed) << c.name;
    EXPECT_EQ(s->emulator()->screenText().find('e') != std::string::npos, c.parsed) << c.name;
  }
}

TEST(SessionOutput, ResumeTable) {
  auto s = bareSession(80, 24, term::kRingMinBytes);
  feed(*s, "first line\r\n");
  feed(*s, "second line\r\n");
  const uint64_t cur = s->ringSeq();

  struct Case {
    const char* name;
    uint64_t seq;
    int64_t epoch;
    bool resume;
    bool wantResumed;
    std::string wantReplay;  // for resumed cases
  } cases[] = {
      {"current", cur, 1, true, true, ""},
      {"stale within ring", cur - 13, 1, true, true, "second line\r\n"},
      {"ring start", 0, 1, true, true, "first line\r\nsecond line\r\n"},
      {"wrong epoch", cur, 2, true, false, ""},
      {"previous epoch", cur - 13, 0, true, false, ""},
      {"above current", cur + 1, 1, true, false, ""},
      {"no resume asked", cur, 1, false, false, ""},
  };
  size_t attached = 0;
  for (const auto& c : cases) {
    auto r = s->AttachWithMeta(c.seq, c.epoch, c.resume);
    ++attached;
    EXPECT_EQ(r.meta.resumed, c.wantResumed) << c.name;
    EXPECT_EQ(r.meta.ringSeq, cur) << c.name;
    EXPECT_EQ(r.meta.ptyEpoch, 1) << c.name;
    if (c.wantResumed) {
      EXPECT_EQ(r.replay, c.wantReplay) << c.name;
      EXPECT_EQ(r.meta.fromSeq, c.seq) << c.name;
    } else {
      EXPECT_TRUE(r.replay.starts_with(term::kRepaintPrefix)) << c.name;
      EXPECT_NE(r.replay.find("second line"), std::string::npos) << c.name;
      EXPECT_EQ(r.meta.fromSeq, cur) << c.name;
    }
    ASSERT_TRUE(r.queue);
    EXPECT_EQ(s->outputStats().subscribers, attached) << c.name;
    EXPECT_FALSE(s->Lagged(r.queue)) << c.name;
  }

  // Too old: the bytes left the ring.
  feed(*s, std::string(term::kRingMinBytes + 100, 'z'));
  auto old = s->AttachWithMeta(cur, 1, true);
  EXPECT_FALSE(old.meta.resumed);

  // Older than the last repaint snapshot, although still in the ring (a
  // resize published one).
  const uint64_t before = s->ringSeq();
  feed(*s, "abc");
  ASSERT_TRUE(s->Resize(81, 24));
  s->settleReprint();
  EXPECT_EQ(s->lastReprintSeq(), s->ringSeq());
  EXPECT_FALSE(s->AttachWithMeta(before, 1, true).meta.resumed);
  EXPECT_TRUE(s->AttachWithMeta(s->lastReprintSeq(), 1, true).meta.resumed);

  // While a resize repaint is held back.
  s->reprint().arm(util::steadyNanos(), *s->emulator());
  EXPECT_FALSE(s->AttachWithMeta(s->ringSeq(), 1, true).meta.resumed);
  s->reprint().disarm();

  // Without an emulator (restored, not yet revived) the replay is the ring.
  auto restored = std::make_shared<session::Session>(sesstest::grid(80, 24, 1));
  restored->restoreOutput(s->ringText());
  auto r = restored->AttachWithMeta(restored->ringSeq(), 1, true);
  EXPECT_FALSE(r.meta.resumed);
  EXPECT_EQ(r.replay, s->ringText());
  EXPECT_FALSE(r.meta.altScreen);
}

// A shell session learns its provider from a banner on the screen, also when
// the banner comes a byte at a time (echoes do not read the screen; the
// line's end does), and a banner in one run of output is found at once.
TEST(SessionOutput, ProviderFromABannerTypedOrPrinted) {
  auto typed = bareSession();
  for (char c : std::string("Welcome to Claude Code")) feed(*typed, std::string(1, c));
  feed(*typed, "\r\n");
  EXPECT_EQ(typed->record().provider(), "claude");

  auto printed = bareSession();
  feed(*printed, "$ gemini\r\n");
  EXPECT_EQ(printed->record().provider(), "");
  feed(*printed, "  Gemini CLI v1.2 ready");
  EXPECT_EQ(printed->record().provider(), "gemini");
}

TEST(SessionOutput, HeldRepaintReachesOnlyTheEmulator) {
  auto s = bareSession();
  auto a = s->AttachWithMeta(0, 0, false);
  // Armed a second ago: the held output moves the quiet time on.
  const int64_t armedAt = util::steadyNanos() - 1'000'000'000;
  s->reprint().arm(armedAt, *s->emulator());
  const uint64_t seq = s->ringSeq();
  feed(*s, "repaint text");
  EXPECT_EQ(s->ringSeq(), seq);
  EXPECT_EQ(a.queue->size(), 0u);
  EXPECT_GT(s->reprint().quietAt(), armedAt);
  EXPECT_NE(s->emulator()->screenText().find("repaint text"), std::string::npos);
}

TEST(SessionOutput, AlternateScreenLeaveKeepsTheLastScreenEvenWhenSplit) {
  const std::string full = std::string("bye\x1b[?1049l") + "after";
  // Feeds `full` cut at the given positions and checks the capture.
  auto check = [&](const std::vector<size_t>& cuts) {
    std::string label;
    for (size_t c : cuts) label += std::to_string(c) + " ";
    auto s = bareSession();
    feed(*s, "\x1b[?1049h\x1b[HALT-ONE\r\nALT-TWO\r\nALT-THREE\r\n");
    ASSERT_TRUE(s->emulator()->altScreen());
    auto a = s->AttachWithMeta(0, 0, false);
    const uint64_t seq = s->ringSeq();
    size_t from = 0;
    for (size_t c : cuts) {
      if (c > from) feed(*s, full.substr(from, c - from));
      from = std::max(from, c);
    }
    if (from < full.size()) feed(*s, full.substr(from));
    EXPECT_FALSE(s->emulator()->altScreen()) << label;
    std::string got, capture;
    size_t n = a.queue->size();
    for (size_t i = 0; i < n; ++i) {
      std::string c = **a.queue->tryTake();
      if (c.find("ALT-ONE") != std::string::npos) capture = c;
      else got += c;
    }
    EXPECT_EQ(got, full) << label;
    ASSERT_FALSE(capture.empty()) << "no capture at cuts " << label;
    EXPECT_NE(capture.find("ALT-THREE"), std::string::npos);
    EXPECT_EQ(s->ringSeq(), seq + full.size() + capture.size()) << label;
    // The full-screen program's last lines stay on the primary screen.
    EXPECT_NE(s->emulator()->screenText().find("ALT-TWO"), std::string::npos) << label;
  };
  // Split the chunk at every position, including inside the sequence.
  for (size_t cut = 0; cut <= full.size(); ++cut) check({cut});
  // The sequence spread over three reads, its middle read shorter than it.
  for (size_t a = 4; a < 11; ++a)
    for (size_t b = a + 1; b < 11; ++b) check({a, b});
}

TEST(SessionOutput, ParseBacklogHoldsAndReleasesTheReader) {
  SessionOutput out;
  int resumed = 0;
  out.setReaderResume([&] { ++resumed; });
  constexpr size_t kChunk = 64 << 10;
  auto chunk = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  // The first chunk asks for a parse turn; later ones find one queued.
  Forwarded f = out.pend(chunk(kChunk), false);
  EXPECT_TRUE(f.scheduleParse);
  EXPECT_FALSE(f.hold);
  f = out.pend(chunk(kChunk), true);
  EXPECT_FALSE(f.scheduleParse);
  // At the high mark the reader is held.
  while (!f.hold) f = out.pend(chunk(kChunk), false);
  EXPECT_EQ(out.pendingBytes(), SessionOutput::kParseBacklogHigh);
  // Chunks come out in order, each with whether reprint suppression held it.
  auto first = out.takePending(), second = out.takePending();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->second);
  EXPECT_TRUE(second->second);
  // Parsed down to just above the low mark it stays held; at the mark it
  // resumes, once.
  while (out.pendingBytes() - kChunk > SessionOutput::kParseBacklogLow) {
    ASSERT_TRUE(out.takePending());
    out.releaseReaderIfDrained();
  }
  EXPECT_EQ(resumed, 0);
  ASSERT_TRUE(out.takePending());
  out.releaseReaderIfDrained();
  out.releaseReaderIfDrained();
  EXPECT_EQ(resumed, 1);
  // Once the parse turn is over, the next chunk asks for another.
  EXPECT_FALSE(out.pend(chunk(1), false).scheduleParse);
  out.parseDone();
  EXPECT_TRUE(out.pend(chunk(1), false).scheduleParse);
}

// A reader held for the parser alone is resumed when the parse drains even
// if, meanwhile, a client that keeps up went past its bound (the parse
// published a screen): nothing else would ever ask about that client, and
// the console would stay unread although the client took everything. Its
// next hand-over is then held for the client, and asks again.
TEST(SessionOutput, ParserDrainResumesTheReaderWhileAClientIsPastItsBound) {
  SessionOutput out;
  int resumed = 0;
  out.setReaderResume([&] { ++resumed; });
  auto q = out.subscribe();
  out.setKeepsUp(q, [] { return true; });
  auto chunk = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  Forwarded f;
  while (!f.hold) f = out.pend(chunk(64 << 10), false);
  EXPECT_FALSE(f.holdForClients);
  // The parse publishes while the reader waits: the client's queue fills
  // and goes past its bound.
  for (size_t i = 0; i <= kOutputQueueChunks; ++i) out.fanOut(chunk(1));
  ASSERT_GT(q->size(), kOutputQueueChunks);
  EXPECT_FALSE(out.lagged(q));
  // The client takes all of it; the parser drains.
  while (q->tryTake()) {}
  while (out.takePending()) {}
  out.releaseReaderIfDrained();
  EXPECT_EQ(resumed, 1);
  // The next hand-over is held for the client, whose check lets it go on.
  f = out.pend(chunk(1), false);
  EXPECT_TRUE(f.hold && f.holdForClients);
  SessionOutput::ReaderHold h = out.recheckClientHold();
  EXPECT_TRUE(h.mayGoOn);
  EXPECT_FALSE(h.forClients);
}

TEST(SessionOutput, QueueDropRules) {
  auto s = bareSession();
  auto a = s->AttachWithMeta(0, 0, false);
  for (int i = 0; i < 300; ++i) feed(*s, "c" + std::to_string(i) + " ");
  ASSERT_EQ(a.queue->size(), kOutputQueueChunks);
  EXPECT_EQ(**a.queue->tryTake(), "c0 ");  // the newest chunks were missed

  auto c = s->AttachCtrl();
  for (int i = 0; i < 20; ++i) s->setTurnState(i % 2 ? "running" : "waiting");
  ASSERT_EQ(c->size(), kControlQueueFrames);
  // A plain frame to a full queue is dropped...
  s->setTurnState("done");
  EXPECT_EQ(c->size(), kControlQueueFrames);
  // ...a submit acknowledgement replaces the oldest frame.
  const std::string ack = submitAckSentFrame("client-0001", 42);
  s->broadcastControlReliable(ack);
  ASSERT_EQ(c->size(), kControlQueueFrames);
  EXPECT_EQ(*c->tryTake(), turnFrame("running", 2));  // the first (revision 1) went
  std::string last;
  while (auto f = c->tryTake()) last = *f;
  EXPECT_EQ(last, ack);
  s->DetachCtrl(c);
  EXPECT_TRUE(c->closed());
}

TEST(SessionOutput, DoneTurnsRunningOnOutputOnlyAfterCommittedInput) {
  auto s = bareSession();
  s->setTurnState("done");
  feed(*s, "late output");
  EXPECT_EQ(s->attention().turnState, "done");
  s->Write("\r");  // committed (there is no console to take it)
  s->setTurnState("done");
  feed(*s, "more output");
  EXPECT_EQ(s->attention().turnState, "running");
}

TEST(SessionOutput, BroadcastSystemBypassesHoldAndFilter) {
  auto s = bareSession();
  auto a = s->AttachWithMeta(0, 0, false);
  s->reprint().arm(util::steadyNanos(), *s->emulator());
  const uint64_t seq = s->ringSeq(), rev = s->outputStats().screenRev;
  s->broadcastSystem("\r\n[tarvik] notice\r\n");
  EXPECT_EQ(s->ringSeq(), seq + 19);
  EXPECT_EQ(**a.queue->tryTake(), "\r\n[tarvik] notice\r\n");
  EXPECT_EQ(s->outputStats().screenRev, rev + 1);
  EXPECT_NE(s->emulator()->screenText().find("[tarvik] notice"), std::string::npos);
}

TEST(SessionOutput, AttachQueryParameters) {
  struct G {
    const char *c, *r;
    int16_t wc, wr;
  } grids[] = {{"80", "24", 80, 24},         {"2", "4096", 2, 4096},     {"1", "40", 0, 0},
               {"80", "4097", 0, 0},         {"80", "x", 0, 0},          {"", "", 0, 0},
               {"1024", "1024", 1024, 1024}, {"4096", "256", 4096, 256}, {"4096", "4096", 0, 0},
               {"1025", "1024", 0, 0}};
  for (const auto& g : grids) EXPECT_EQ(wsGridFromQuery(g.c, g.r), std::make_pair(g.wc, g.wr)) << g.c << "x" << g.r;

  struct R {
    const char *seq, *epoch;
    bool ok;
    uint64_t wseq;
    int64_t wep;
  } resumes[] = {{"18446744073709551615", "0", true, 18446744073709551615ull, 0},
                 {"10", "3", true, 10, 3},
                 {"10", "-1", false, 0, 0},
                 {"18446744073709551616", "1", false, 0, 0},
                 {"", "1", false, 0, 0},
                 {"5", "", false, 0, 0},
                 {"-5", "1", false, 0, 0}};
  for (const auto& r : resumes) {
    auto q = wsResumeFromQuery(r.seq, r.epoch);
    EXPECT_EQ(q.ok, r.ok) << r.seq << " " << r.epoch;
    EXPECT_EQ(q.seq, r.wseq);
    EXPECT_EQ(q.epoch, r.wep);
  }
}

TEST(SessionControlFrames, ExactFormsAndValidJSON) {
  EXPECT_EQ(turnFrame("done", 3), R"({"type":"turn","state":"done","revision":3})");
  EXPECT_EQ(resizeFrame(100, 30), R"({"type":"resize","cols":100,"rows":30})");
  EXPECT_EQ(runtimeFrame("m", "high", 2, "abc"),
            R"({"type":"runtime","model":"m","effort":"high","revision":2,"epoch":"abc"})");
  EXPECT_EQ(submitAckSentFrame("id-12345", 17),
            R"({"type":"submit_ack","id":"id-12345","status":"sent","pc_submit_ms":17})");
  EXPECT_EQ(submitAckFrame("id-12345", "not_live"), R"({"type":"submit_ack","id":"id-12345","status":"not_live"})");
  sessionAttachMeta m{2, 9, 1000, "claude", true, false, 1000};
  EXPECT_EQ(
      attachFrame(m),
      R"({"type":"attach","epoch":2,"seq":9,"provider":"claude","altScreen":true,"ringSeq":1000,"resumed":false,"resumeSeq":1000,"submitV":1})");
  EXPECT_EQ(stateConnectedFrame(), R"({"type":"state","state":"connected"})");
  EXPECT_EQ(pongFrame(), R"({"type":"pong"})");

  // Control bytes and invalid UTF-8 still give JSON that parses.
  const std::string nasty = std::string("a\x01\x1b\"\\\x7f") + "\xff\xfe" + "\u2028";
  for (const auto& f : {runtimeFrame(nasty, nasty, 1, "e"), submitAckFrame(nasty, "invalid"),
                        attachFrame(sessionAttachMeta{1, 1, 1, nasty, false, true, 1})}) {
    auto v = util::jsonDecodeFirst(f);
    ASSERT_TRUE(v) << f;
    EXPECT_TRUE(v->is_object());
  }
  auto v =
      util::jsonDecodeFirst(runtimeFrame("a\x01"
                                         "b",
                                         "", 1, "e"));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["model"],
            "a\x01"
            "b");
  EXPECT_FALSE(runtimeEpoch().empty());
  EXPECT_EQ(runtimeEpoch(), runtimeEpoch());
}
