// Output reaches the ring and the clients before the emulator parses it. A
// client attaching at any moment of that, or resuming from the ring, must
// end up with the same screen as a client that watched the live stream.
#include <gtest/gtest.h>

#include <thread>

#include "session_test_support.hpp"
#include "term/emulator.hpp"
#include "term/emulator_corpus.hpp"

using namespace sesstest;

namespace {

struct Client {
  session::AttachResult att;
  std::string stream;  // replay, then every chunk taken
};

// Drains a client's queue once the writer is done.
void drain(Client& c) {
  while (auto chunk = c.att.queue->tryTake()) c.stream += **chunk;
}

struct Screen {
  std::string text, styled;
  int row, col;
  bool alt;
  bool operator==(const Screen&) const = default;
};

Screen render(const std::string& bytes, int cols, int rows) {
  term::Emulator e(cols, rows);
  EXPECT_TRUE(e.write(bytes));
  return {e.screenText(), e.renderScreen(), e.cursor().row, e.cursor().col, e.altScreen()};
}

std::vector<std::string> outputChunks() {
  using namespace emutest;
  std::vector<std::string> pieces;
  std::string all = compilerLog(60) + fullScreen(60, 16, 3, false) + "\x1b[?2004h" + fullScreen(60, 16, 2, true) +
                    wideText(10) + "\x1b[?25l$ ";
  // Odd sizes, so sequences are cut between chunks.
  for (size_t i = 0, k = 0; i < all.size(); k++) {
    size_t n = 97 + (k * 131) % 700;
    pieces.push_back(all.substr(i, n));
    i += n;
  }
  return pieces;
}

TEST(SnapshotInFlight, LateAttachesAndResumesRenderTheLiveScreen) {
  auto s = bareSession(60, 16);
  auto chunks = outputChunks();
  ASSERT_LT(chunks.size(), session::kOutputQueueChunks);  // no client falls behind
  Client live{s->AttachWithMeta(0, 0, false), {}};
  live.stream = live.att.replay;

  std::vector<Client> late;
  std::thread writer([&] {
    for (const auto& c : chunks) feed(*s, c);
  });
  // Attach while the writer runs: some land between a chunk's forwarding
  // and its parsing.
  for (int i = 0; i < 40; i++) {
    Client c{s->AttachWithMeta(0, 0, false), {}};
    c.stream = c.att.replay;
    late.push_back(std::move(c));
    std::this_thread::yield();
  }
  writer.join();

  drain(live);
  Screen want = render(live.stream, 60, 16);
  EXPECT_EQ(want.text, s->emulator()->screenText());
  EXPECT_TRUE(want.alt == false);
  for (size_t i = 0; i < late.size(); i++) {
    drain(late[i]);
    EXPECT_EQ(render(late[i].stream, 60, 16), want) << "late attach " << i;
  }

  // A client resuming from any position the ring holds gets exactly the
  // missing bytes.
  const uint64_t end = s->ringSeq();
  for (uint64_t from : {uint64_t(0), end / 3, end / 2, end - 1, end}) {
    auto r = s->AttachWithMeta(from, 1, true);
    ASSERT_TRUE(r.meta.resumed) << from;
    EXPECT_EQ(live.stream.substr(live.att.replay.size() + from), r.replay) << from;
    s->Detach(r.queue);
  }
}

// The same without the race: a client attaching after each chunk in turn.
TEST(SnapshotInFlight, AttachAfterAnyChunkRendersTheLiveScreen) {
  auto chunks = outputChunks();
  for (size_t k = 0; k <= chunks.size(); k++) {
    auto s = bareSession(60, 16);
    Client live{s->AttachWithMeta(0, 0, false), {}};
    live.stream = live.att.replay;
    for (size_t i = 0; i < k; i++) feed(*s, chunks[i]);
    Client late{s->AttachWithMeta(0, 0, false), {}};
    late.stream = late.att.replay;
    for (size_t i = k; i < chunks.size(); i++) feed(*s, chunks[i]);
    drain(live);
    drain(late);
    EXPECT_EQ(render(late.stream, 60, 16), render(live.stream, 60, 16)) << "attached after chunk " << k;
    s->Detach(live.att.queue);
    s->Detach(late.att.queue);
  }
}

// A read that ends inside a sequence: a client attaching right then gets a
// snapshot, and the sequence's tail arrives with the next read. Its screen
// must be the one the whole stream draws, with no tail printed as text.
TEST(SnapshotInFlight, AttachBetweenReadsSplitInsideASequence) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"csi params", "plain \x1b[3", "6mcyan\x1b[0m text"},
      {"csi after esc", "plain \x1b", "[1mbold\x1b[0m"},
      {"csi private", "x\x1b[?20", "04hpasted\x1b[?2004l done"},
      {"csi with a control inside", "a\x1b[3\r", "1mred\x1b[0m"},
      {"sgr colon form", "a\x1b[38:2:", "10:20:30mrgb\x1b[0m"},
      {"esc intermediate", "a\x1b(", "0qqq\x1b(B b"},
      {"osc title by bel", "t\x1b]0;ti",
       "tle\x07"
       "after"},
      {"osc ended by st", "t\x1b]8;;http://x", "\x1b\\link\x1b]8;;\x1b\\ end"},
      {"osc held esc", "t\x1b]2;name\x1b", "\\after"},
      {"dcs body", "d\x1bPq#0;2;0;0", "0#0~~\x1b\\ after"},
      {"dcs terminator split", "d\x1bP1$r\x1b", "\\ after"},
      {"utf-8 two of three", "cjk \xe6\xbc", "\xa2 after"},
      {"utf-8 one of four", "emoji \xf0", "\x9f\x98\x80 after"},
      {"csi across three reads", "a\x1b[", "38;5;"},
  };
  for (const auto& c : cases) {
    auto s = bareSession(40, 6);
    feed(*s, "line one\r\n");
    feed(*s, c.before);
    Client late{s->AttachWithMeta(0, 0, false), {}};
    late.stream = late.att.replay;
    feed(*s, c.after);
    feed(*s, "196mred\x1b[0m\r\nlast");
    drain(late);
    const std::string whole = "line one\r\n" + c.before + c.after + "196mred\x1b[0m\r\nlast";
    EXPECT_EQ(render(late.stream, 40, 6), render(whole, 40, 6)) << c.name;
    s->Detach(late.att.queue);
  }
}

TEST(SnapshotInFlight, ForwardedButUnparsedOutputIsInTheSnapshot) {
  auto s = bareSession(40, 6);
  feed(*s, "before\r\n");
  // The read loop's first step alone: in the ring and with the clients,
  // not yet parsed.
  auto chunk = std::make_shared<const std::string>("\x1b[1mforwarded\x1b[0m\r\n\x1b[?1049hon the alt screen");
  s->forwardChunk(chunk);
  ASSERT_EQ(s->outputStats().unparsedBytes, chunk->size());
  auto r = s->AttachWithMeta(0, 0, false);
  EXPECT_TRUE(r.meta.altScreen);
  Screen got = render(r.replay, 40, 6);
  EXPECT_TRUE(got.alt);
  EXPECT_NE(got.text.find("on the alt screen"), std::string::npos);
  EXPECT_EQ(s->outputStats().unparsedBytes, 0u);
  EXPECT_EQ(render(s->ringText(), 40, 6), got);
}

}  // namespace
