#pragma once
// The output of a session: the ring of console bytes and its sequence
// numbers, the emulator's screen and the scrollback of earlier console
// generations, the subscribers' output and control queues, the output not
// yet parsed, and the activity and scan marks read together with them.
//
// The output goes together with the session's lifecycle and its turn state
// (a chunk of output may turn a "done" turn back to "running" in the same
// step), so it lives under the session's state lock instead of a lock of its
// own: every operation here expects that lock held, and only the session's
// operations reach the part. Two counters (the ring sequence and the
// sequence of the last repaint) are atomics, written under the lock and read
// without it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "term/emulator.hpp"
#include "term/osc_filter.hpp"
#include "term/output_ring.hpp"
#include "util/bounded_queue.hpp"
#include "util/clock.hpp"

namespace session {

// One chunk of console output, shared by every subscriber (never changed
// after it was made).
using Chunk = std::shared_ptr<const std::string>;
using OutputQueue = util::BoundedQueue<Chunk>;
using ControlQueue = util::BoundedQueue<std::string>;
using OutputQueuePtr = std::shared_ptr<OutputQueue>;
using ControlQueuePtr = std::shared_ptr<ControlQueue>;

inline constexpr size_t kOutputQueueChunks = 256;
inline constexpr size_t kControlQueueFrames = 16;

using EmulatorPtr = std::shared_ptr<term::Emulator>;

// What the console reader learns when it hands a chunk over: whether a parse
// turn must be queued (none was) and whether the backlog is now full, in
// which case the reader is held until the resume callback runs.
struct Forwarded {
  bool scheduleParse = false;
  bool hold = false;
  // The hold is (also) for clients the host is behind serving: the reader
  // asks readerMayGoOn() from time to time.
  bool holdForClients = false;
  // A client had not yet taken the chunk before this one: it is behind, so
  // what the console prints next may as well go out joined.
  bool clientBehind = false;
};

// A copy of the output's counters (diagnostics, benchmarks and tests).
struct OutputStats {
  uint64_t ringSeq = 0;         // bytes ever appended to the ring
  size_t ringSealedPlain = 0;   // sealed blocks of the ring compression was not tried on yet
  uint64_t lastReprintSeq = 0;  // ringSeq after the last repaint snapshot
  size_t ringBytes = 0;         // bytes the ring holds now
  size_t ringHeldBytes = 0;     // memory the ring's blocks take
  size_t unparsedBytes = 0;     // forwarded, not yet parsed
  uint64_t gridSeq = 0;         // moves with every parsed chunk
  uint64_t screenRev = 0;       // moves with every change of the screen
  size_t subscribers = 0;
  size_t lagged = 0;  // output queues ended because they were full
  util::WallTime lastOutput{};
};

// When the persistence pass took a session's snapshot, and the length of the
// scrollback then.
struct SnapshotMark {
  util::WallTime at{};
  int64_t scrollback = -1;
};

class SessionOutput {
 public:
  // Past this backlog of unparsed output the console reader is held; below
  // the low mark it reads again.
  static constexpr size_t kParseBacklogHigh = 1u << 20;
  static constexpr size_t kParseBacklogLow = 256u << 10;
  // A client's queue past its bound holds the console at most this long.
  static constexpr std::chrono::seconds kClientHoldMax{10};

  // ---- the ring ----
  // An empty ring of `capacity` bytes (a new session).
  void startRing(size_t capacity);
  // The ring of a restored session: `history` is all it ever held, and the
  // file it came from is its last snapshot.
  void restoreRing(std::string_view history);
  // Appends to the ring and advances the ring sequence.
  void append(std::string_view bytes);
  const term::OutputRing& ring() const { return ring_; }
  // The ring's sealed blocks are compressed, a few at a time, off the read
  // path: in the parse turns while output comes, and by the host's sweep
  // once it stopped. How many were tried.
  size_t compressRing(size_t maxBlocks) { return ring_.compressSealed(maxBlocks); }
  // Called (under the lock) when an append leaves sealed blocks to compress
  // and the ring is not already waiting for the sweep.
  void setSweepWanted(std::function<void()> wanted) { sweepWanted_ = std::move(wanted); }
  // The sweep's step at `now`: up to `maxBlocks` compressed once the output
  // has been quiet for `quiet`. `more`: blocks are left, and the ring stays
  // with the sweep; otherwise it leaves it (until an append wants it again).
  struct RingSweep {
    size_t compressed = 0;
    bool more = false;
  };
  RingSweep sweepRing(util::SteadyTime now, std::chrono::nanoseconds quiet, size_t maxBlocks);
  // Read without the lock too.
  uint64_t seq() const { return seqs_->ring.load(); }
  uint64_t reprintSeq() const { return seqs_->reprint.load(); }
  // Both counters, for readers that do not take the session lock.
  struct Seqs {
    std::atomic<uint64_t> ring{0};
    std::atomic<uint64_t> reprint{0};
  };
  std::shared_ptr<const Seqs> seqs() const { return seqs_; }
  // A repaint snapshot is the newest thing in the ring: a resume from before
  // it gets a snapshot instead of ring bytes.
  void markRepainted() { seqs_->reprint.store(seqs_->ring.load()); }
  // The last maxBytes of the ring, starting after the first line feed when
  // the ring holds more.
  std::string recent(size_t maxBytes) const;

  // ---- subscribers ----
  // Puts a chunk into every output queue without waiting; a queue with no
  // room is closed and set aside as lagged, unless its client takes every
  // byte it is sent (setKeepsUp): then the host is what is behind (its loop
  // busy with other clients' output), the chunk goes in past the bound and
  // the console reader waits for the queue to drain. True when a queue
  // still held an earlier chunk (its client is behind).
  bool fanOut(const Chunk& chunk);
  // How to tell whether the client of `q` takes every byte it is sent (its
  // socket has room).
  void setKeepsUp(const OutputQueuePtr& q, std::function<bool()> keepsUp);
  // Appends a chunk to the ring and sends it to every output queue (true as
  // fanOut).
  bool publish(const Chunk& chunk);
  OutputQueuePtr subscribe();
  void unsubscribe(const OutputQueuePtr& q);
  bool lagged(const OutputQueuePtr& q) const { return laggedSubs_.count(q) > 0; }
  void addControl(const ControlQueuePtr& q);
  void removeControl(const ControlQueuePtr& q);
  // Puts a frame into every control queue without waiting (a full queue
  // misses it).
  void broadcastControl(const std::string& frame);
  // The same, dropping a full queue's oldest frame first.
  void broadcastControlReliable(const std::string& frame);
  // Ends every output and control stream (the console is gone).
  void closeStreams();

  // ---- the emulator ----
  // None for a session restored from a file until it is revived.
  const EmulatorPtr& emulator() const { return emu_; }
  // Installs the emulator (a new session's, or a test's).
  void setEmulator(EmulatorPtr e);
  // Feeds console output through the OSC filter into the emulator.
  void feed(std::string_view chunk);
  // Feeds one chunk of console output (there is an emulator). A leave of the
  // alternate screen is found even when its sequence is split across chunks;
  // the full-screen program's last screen is then kept on the primary screen
  // and returned, for the ring and the subscribers ("" otherwise). The
  // emulator's replies to terminal queries in this output are kept for
  // takeReplies: only live console output is answered, never replayed
  // history (a ring fed into a new emulator) or an agent text.
  std::string parse(std::string_view data);
  // The replies to terminal queries the parses left, taken.
  std::string takeReplies() { return std::exchange(replies_->text, std::string()); }
  // An agent text printed on the screen as it is (not filtered).
  void writeSystem(std::string_view text);
  // The repaint stream of the screen with the earlier generations'
  // scrollback; the ring's bytes without an emulator. The caller caught up
  // the pending output first.
  std::string repaint() const;
  // The bytes of a sequence the output so far ended inside (the emulator's
  // unfinished one, then what the OSC filter holds back).
  std::string unfinished() const;
  // A new console generation that resumes its harness's conversation: the
  // screen so far goes into the carried scrollback, `next` takes its place
  // and the ring starts again (its sequence goes on).
  void startGeneration(EmulatorPtr next);
  // A restored session's first emulator: the ring rebuilds the saved screen.
  void rebuildScreen(EmulatorPtr e);
  uint64_t gridSeq() const { return gridSeq_; }
  uint64_t screenRev() const { return screenRev_; }
  void touchScreen() { screenRev_ += 1; }

  // ---- output not yet parsed ----
  // Takes a forwarded chunk into the backlog (`held`: held back by reprint
  // suppression).
  Forwarded pend(Chunk chunk, bool held);
  // The oldest unparsed chunk, taken.
  std::optional<std::pair<Chunk, bool>> takePending();
  size_t pendingBytes() const { return pendingBytes_; }
  bool hasPending() const { return !pending_.empty(); }
  // No parse turn is queued any more.
  void parseDone() { parseQueued_ = false; }
  // After a parse: a held reader resumes once the backlog fell below the
  // low mark (a client past its bound then holds it again at its next
  // hand-over).
  void releaseReaderIfDrained();
  // For a reader held for clients: whether it may read again (every queue
  // past its bound is back to half of it, or let go: its client stopped
  // taking bytes, or stayed past the bound for kClientHoldMax), and whether
  // clients still hold it.
  struct ReaderHold {
    bool mayGoOn = false;
    bool forClients = false;
  };
  ReaderHold recheckClientHold();
  // How a held reader is restarted (the reader sets it when it starts).
  void setReaderResume(std::function<void()> resume) { readerResume_ = std::move(resume); }

  // ---- activity and scans ----
  void noteOutput(util::WallTime wall, util::SteadyTime steady) {
    lastOutput_ = wall;
    lastOutputSteady_ = steady;
  }
  util::WallTime lastOutput() const { return lastOutput_; }
  util::SteadyTime lastOutputSteady() const { return lastOutputSteady_; }
  // The provider banner is looked for in the first `limit` bytes of output
  // only: open while fewer were scanned.
  bool providerScanOpen(size_t limit) const { return provScanBytes_ < int64_t(limit); }
  void countProviderScan(size_t bytes) { provScanBytes_ += int64_t(bytes); }
  // The screen-based runtime scan: when it last ran, and whether the screen
  // changed since.
  util::WallTime runtimeScannedAt() const { return rtScanAt_; }
  bool runtimeScanCurrent() const { return rtScanRev_ == screenRev_; }
  void noteRuntimeScan(util::WallTime now) {
    rtScanAt_ = now;
    rtScanRev_ = screenRev_;
  }
  // Persistence, at `now`: a snapshot is due when there was output since the
  // last one and, unless `final`, the scrollback changed or the last one is
  // older than `unchangedEvery`; the mark to keep once it is written.
  std::optional<SnapshotMark> snapshotDue(util::WallTime now, bool final,
                                          std::chrono::nanoseconds unchangedEvery) const;
  void snapshotTaken(const SnapshotMark& m) { lastSnap_ = m; }

  OutputStats stats() const;

 private:
  term::OutputRing ring_;
  std::function<void()> sweepWanted_;
  bool sweepListed_ = false;  // the ring waits for the sweep
  // Output since the unused pages of the ring and the scrollback last went
  // back; from kReleaseAfterBytes on, the sweep gives them back once the
  // session is quiet (a prompt's or a spinner's output never asks for it).
  size_t sinceRelease_ = 0;
  static constexpr size_t kReleaseAfterBytes = 256 * 1024;
  bool sweepWork() const;
  std::shared_ptr<Seqs> seqs_ = std::make_shared<Seqs>();
  EmulatorPtr emu_;
  // Where every installed emulator puts its replies, while a parse runs.
  struct Replies {
    bool answering = false;
    std::string text;
  };
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  void answerQueries(const EmulatorPtr& e) const;
  term::oscFilter oscf_;
  std::string carry_;  // scrollback text of earlier console generations

  std::set<OutputQueuePtr> subs_;
  std::optional<std::set<ControlQueuePtr>> ctrl_;  // none until the first control queue
  // Output queues that were full when a chunk came: closed and taken out of
  // subs_, so their readers see an end after the last chunk they did get
  // instead of a hole in the stream (their clients resume from the ring).
  // Kept until they unsubscribe.
  std::set<OutputQueuePtr> laggedSubs_;
  // Clients that take every byte they are sent, and the queues of theirs
  // past the bound, with when each went past it.
  std::map<OutputQueuePtr, std::function<bool()>> keepsUp_;
  std::map<OutputQueuePtr, util::SteadyTime> over_;
  bool keepsUp(const OutputQueuePtr& q, util::SteadyTime overSince) const;
  void setLagged(const OutputQueuePtr& q);

  util::WallTime lastOutput_{};
  // The steady twin of lastOutput_: the watchers' quiet and idle times are
  // intervals, which a step of the system time must not stretch or cut. The
  // wall time is what users are shown.
  util::SteadyTime lastOutputSteady_{};
  SnapshotMark lastSnap_{util::WallTime{}, 0};
  int64_t provScanBytes_ = 0;
  uint64_t gridSeq_ = 0;
  uint64_t screenRev_ = 0;
  util::WallTime rtScanAt_{};
  uint64_t rtScanRev_ = 0;

  // The end of the last chunk parsed when it could be the start of the
  // alternate-screen leave sequence, so a sequence split across reads is
  // still found.
  std::string altLeaveTail_;
  // Console output already in the ring and with the subscribers but not yet
  // parsed, each with whether it was held back by reprint suppression.
  // Whoever reads the emulator for the clients (a snapshot, an attach)
  // catches it up first.
  std::deque<std::pair<Chunk, bool>> pending_;
  size_t pendingBytes_ = 0;
  // The console reader hands parsing to a strand on another loop:
  // parseQueued_ while a turn of it is queued. Past a backlog of unparsed
  // output the reader stops reading (readerHeld_) until the parsing drains
  // it, so a console faster than the emulator is slowed down instead of
  // filling memory; readerResume_ restarts it.
  bool parseQueued_ = false;
  bool readerHeld_ = false;
  std::function<void()> readerResume_;
};

}  // namespace session
