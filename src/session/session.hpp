#pragma once
// A terminal session: one pseudo console running a shell, into which a
// harness's launch line is typed by whoever created the session. The session
// is made of parts that own their state: the console (session_console.hpp:
// its handle, generation, grid, lifecycle and pending replies), the output
// (ring, emulator, subscribers, unparsed backlog), the turn and attention
// state, the run record, the submits, the harness watch and the reprint
// suppression. Apart from its fixed identity everything is private: callers
// use the session's operations and lock nothing by hand.
//
// Locks, outermost first (lock_order.hpp checks the order): the submit lock,
// then the console's write lock, then the session lock, then the leaf locks
// of the parts (the record, the submits, the harness watch, the reprint
// suppression's saved scrollback). The session lock guards SessionState:
// the console's handle and lifecycle, the output and the turn and attention
// state, which change together. It is reached only through its handle
// (StateLock), and the private steps that need it held take that handle;
// the console's write lock likewise hands out the grid (SessionConsole::
// Writing). Nothing may emit a notifier event while holding the session
// lock.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "session/codex_watch.hpp"
#include "session/harness_watch.hpp"
#include "session/latency.hpp"
#include "session/lock_order.hpp"
#include "session/reprint_suppression.hpp"
#include "session/run_ledger.hpp"
#include "session/run_record.hpp"
#include "session/session_console.hpp"
#include "session/session_output.hpp"
#include "session/session_submit.hpp"
#include "session/submit_queue.hpp"
#include "session/turn_attention.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace platform {
struct PtyExit;
}  // namespace platform

namespace session {

class Manager;
class RingSweeper;

inline constexpr size_t kReadBufferBytes = 16384;

// What AttachWithMeta reports beside the replay.
struct sessionAttachMeta {
  int64_t ptyEpoch = 0;
  uint64_t gridSeq = 0;
  uint64_t ringSeq = 0;
  std::string provider;
  bool altScreen = false;
  bool resumed = false;
  uint64_t fromSeq = 0;
};

struct AttachResult {
  std::string replay;
  OutputQueuePtr queue;
  sessionAttachMeta meta;
};

// A consistent copy of what listings and diagnostics show of a live session.
struct SessionStatus {
  bool closed = false;
  bool archived = false;
  bool removed = false;
  util::WallTime consoleBornAt{};
  int64_t savedAt = 0;
  util::WallTime lastOutput{};
  util::WallTime lastInput{};
  util::WallTime lastResize{};
  std::string turnState;
  uint64_t turnRev = 0;
  int64_t ptyEpoch = 0;
  size_t ringBytes = 0;
};

// Everything the session lock guards: the parts that change together in
// one step (a chunk of output and the turn change it causes; a console exit,
// the archive and the end of the streams).
struct SessionState {
  ConsoleState console;
  SessionOutput out;
  TurnAttention turn;
  // The plain screen of a restored session's stored output, and the ring
  // sequence it was rendered at: the ring does not change until the session
  // is revived, and listings ask for every session's preview.
  uint64_t storedScreenSeq = UINT64_MAX;
  std::string storedScreen;
};

// Points where a test holds a session as a slow party would, each run with
// the lock named held (none in the product): before a parse step (the
// session lock), in a console write before its bytes go in (the console's
// write lock), and in a submit worker's submit before its text is typed
// (the submit lock). `handOverRefused` tells a test that the console reader
// found the session's lock taken and keeps its output for later (no lock held).
struct SessionSeams {
  std::function<void()> parsing;
  std::function<void()> writing;
  std::function<void()> submitting;
  std::function<void()> handOverRefused;
};

// What a session is made with, beyond its identity. The manager's sessions
// take the defaults and bind or restore their console; a session made by
// hand (a test, a tool) starts from these.
struct SessionOptions {
  // The console's grid, generation, birth and lifecycle before any console.
  ConsoleStart console;
  // The manager whose loops and sweep the session uses (bindConsole sets it
  // for the manager's own sessions).
  std::weak_ptr<Manager> manager;
  // The sweep this session's ring is listed with, instead of its manager's.
  std::shared_ptr<RingSweeper> ringSweeper;
  SessionSeams seams;
  // The pace of the Codex transcript capture and lifecycle guard.
  CodexWatchTiming codexWatch;
  // The wall clock the session stamps its output, input, console and
  // snapshot times with (none: the process clock). Intervals are measured
  // on the process's steady clock whatever this is.
  std::shared_ptr<const util::Clock> clock;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- identity (fixed once the session is made) ----
  std::string ID;
  std::string Shell;

  // The run and harness record (its own lock).
  RunRecord& record() { return record_; }
  const RunRecord& record() const { return record_; }
  // Claimed and queued submits and the latency sample (its own lock).
  SubmitQueue& submits() { return submits_; }
  const SubmitQueue& submits() const { return submits_; }
  // The Hermes id and the Codex watcher generations (its own lock).
  HarnessWatch& harnessWatch() { return watch_; }
  const HarnessWatch& harnessWatch() const { return watch_; }
  // Reprint suppression after a resize (atomics and its own lock).
  ReprintSuppression& reprint() { return reprint_; }
  const ReprintSuppression& reprint() const { return reprint_; }

  // ---------------------------------------------------------------------
  // Identity setters.
  // Harness id (cleaned; also sets the provider), model, role and parent run
  // id (trimmed; empty leaves the field; cut to 80 bytes at a character
  // boundary). Recomputes Home unless it was set by hand.
  void setIdentity(const std::string& harnessId, const std::string& model, const std::string& role,
                   const std::string& parentRunId);
  // The repaint stream of the screen (buildSnapshot), under the session lock.
  std::string inspectSnapshot();
  // The process id of the live console's child (its shell); -1 while there
  // is no live console.
  pid_t consoleChildPid();
  // Looks whether the harness the session launched still runs below its
  // console's shell and records what it found (RunRecord::
  // noteHarnessPresence); a session that launches nothing is left alone.
  // Returns whether the harness counts as ended by the user.
  bool noteHarnessPresence();

  // ---------------------------------------------------------------------
  // Output, subscribers and control frames.
  // Starts reading `console` on one of the event loops (session_reader.cpp):
  // what the console has (up to 64 KiB at a time) goes into ingestChunk
  // until its output ends; then consoleEnded runs on a thread of its own.
  void startReader(PtyPtr console);
  // The exit bookkeeping of a console whose output ended (blocks: waits for
  // the exit status and closes the console's process tree).
  void consoleEnded(PtyPtr console);
  // Ingests one chunk of console output (console reader only): the ring and
  // the subscribers get it first, the emulator parses it after.
  void ingestChunk(Chunk chunk);
  // The reader's half of ingestChunk: the ring and the subscribers get the
  // chunk and the emulator's backlog takes it, unparsed. Returns whether a
  // parse turn must be queued (none was) and whether the backlog is now
  // full, in which case the reader is held until its resume callback.
  Forwarded forwardChunk(Chunk chunk);
  // The console reader's steps (session_reader.cpp). The reader's loop
  // never waits for the session lock: each step but a queued parse turn
  // runs only when the lock is free, and returns nothing otherwise.
  // How a held reader restarts (any thread).
  void setReaderResume(std::function<void()> resume);
  // A parse turn: up to `budget` bytes of the backlog parsed (waiting for
  // the lock unless `tryOnly`), the ring's sealed blocks compressed off the
  // read path (a few per turn, which keeps up with a flood's chunks and
  // costs a turn a fraction of a millisecond; the host's sweep takes what
  // is left once the output stops), and the emulator's replies to terminal
  // queries taken for the console.
  struct ParseTurn {
    bool more = false;  // backlog left: the turn stays queued
    size_t parsed = 0;
    std::string replies;
  };
  std::optional<ParseTurn> parseTurn(size_t budget, bool tryOnly);
  // The reader's half of ingestChunk for `chunk` (left empty once taken),
  // with the backlog waiting for the parser after it. A backlog of at most
  // `parseUpTo` bytes after it (an echo's, a redraw's) that holds nothing
  // up is parsed too, as one parse turn in the same hold of the lock.
  struct HandOver {
    Forwarded fw;
    size_t unparsed = 0;
    std::optional<ParseTurn> parse;
  };
  std::optional<HandOver> tryHandOver(std::string& chunk, size_t parseUpTo = 0);
  // Held for clients: whether they caught up.
  std::optional<SessionOutput::ReaderHold> tryRecheckClientHold();
  // Writes an agent text into the session's history as if the console had
  // printed it.
  void broadcastSystem(std::string_view text);
  // Registers an output queue and returns it with the replay (ring bytes from
  // the resume position when the epoch and position allow, else the repaint
  // snapshot).
  AttachResult AttachWithMeta(uint64_t resumeSeq, int64_t epoch, bool resume);
  void Detach(const OutputQueuePtr& q);
  // How to tell whether the client of an output queue takes every byte it
  // is sent: such a client is never let go for a queue that filled while
  // the host was behind serving it (the console waits instead).
  void setKeepsUp(const OutputQueuePtr& q, std::function<bool()> keepsUp);
  // Whether the queue was ended because it was full (under the session lock).
  bool Lagged(const OutputQueuePtr& q);
  // (ptyEpoch, gridSeq, provider, alternate screen), under the session lock.
  std::tuple<int64_t, uint64_t, std::string, bool> attachMeta();
  ControlQueuePtr AttachCtrl();
  void DetachCtrl(const ControlQueuePtr& q);
  // Puts a frame into every control queue, dropping a full queue's oldest
  // frame first.
  void broadcastControlReliable(const std::string& frame);
  // The run ledger's close entry ("exited", "closed", "write_timeout"), at
  // most once per session object.
  // The run-ledger line of an event, filled from the session's identity.
  // Takes mu; callers must not hold it.
  session::runLedgerEntry ledgerEntry(const std::string& event);
  void ledgerLogClose(const std::string& outcome);

  // A new emulator of cols x rows whose replies to terminal queries go back
  // into the console. Every emulator a session uses is made here; a
  // revival installs it with the console's write lock and the session lock
  // held.
  EmulatorPtr makeEmulator(int cols, int rows);

  // The output's history and screen for the callers outside the session.
  // A new session's empty ring of `ringCapacity` bytes and its emulator of
  // cols x rows.
  void startOutput(size_t ringCapacity, int cols, int rows);
  // A restored session's ring: `history` is all it ever held (its screen is
  // rebuilt from it on revival).
  void restoreOutput(std::string_view history);
  // Bytes ever appended to the ring, and that count after the last repaint
  // snapshot (both read without the lock).
  uint64_t ringSeq() const { return outSeqs_->ring.load(); }
  uint64_t lastReprintSeq() const { return outSeqs_->reprint.load(); }
  // The ring's bytes, and its last maxBytes.
  std::string ringText();
  std::string ringTail(size_t maxBytes);
  // The emulator (none for a restored session not yet revived); it has a
  // lock of its own, so a caller may read it without the session's.
  EmulatorPtr emulator();
  // Ends every output and control stream (the session was removed).
  void closeStreams();
  // The output's counters in one step.
  OutputStats outputStats();
  // The persistence pass: whether a live session needs a new snapshot (the
  // mark to keep once it is written), and the mark once it is; the latter
  // says whether the session was removed meanwhile.
  std::optional<SnapshotMark> snapshotDue(bool final, std::chrono::nanoseconds unchangedEvery);
  bool snapshotWritten(const SnapshotMark& m);
  // What a snapshot file records of the session, read in one step under the session lock
  // (the screen caught up first). `stamp` runs inside that step: the file
  // writer orders the records by it.
  struct PersistView {
    std::string repaint;
    RunInfo record;
    std::string hermesId;
    int64_t ptyEpoch = 0;
    bool closed = false;
    uint64_t stamp = 0;
  };
  PersistView persistView(const std::function<uint64_t()>& stamp);
  // A step of the host's ring sweep (SessionOutput::sweepRing), taken only
  // when the session lock is free: a busy session is left for the next
  // tick.
  SessionOutput::RingSweep sweepRing(util::SteadyTime now, std::chrono::nanoseconds quiet, size_t maxBlocks);

  // ---------------------------------------------------------------------
  // Turn state and runtime state.
  void setTurnState(std::string_view state);
  std::pair<std::string, uint64_t> turnStateSnapshot();
  bool suppressRestoredHook(std::string_view hookType, std::string_view hookState);
  // Lifecycle, activity and turn state in one step (under the session lock).
  SessionStatus status();
  // ---- the console (its handle, generation, grid, lifecycle) ----
  // The first console of a new session: generation 1, born now.
  void bindConsole(PtyPtr console, int16_t cols, int16_t rows, std::weak_ptr<Manager> manager);
  // A session restored from a snapshot file: archived, with the stored grid
  // (brought into bounds), console generation and snapshot time.
  void restoreArchived(int64_t cols, int64_t rows, int64_t epoch, int64_t savedAt);
  // Marks the session removed; returns its console (none when archived).
  PtyPtr markRemoved();
  // The current console generation and when its console was born (zero
  // before the first), under the session lock.
  int64_t consoleEpoch();
  util::WallTime consoleBornAt();
  // The pool loop the current console is read on (-1 while none, or when
  // the session reads on the process-wide pool): its attaches run there too.
  int readerLoop() const { return loopSlot.load(); }
  // The run ledger gets no close entry from this session object.
  void skipLedgerClose() {
    std::call_once(ledgerClose, [] {});
  }
  // Revives an archived session (takes the console's write lock).
  util::Status reviveArchived();

  // A copy of the turn and attention state.
  AttentionState attention();

  // The screen watchers' steps (session_attention.cpp), each under the session lock. A
  // screen test gets the emulator's screen text.
  using ScreenTest = std::function<bool(const std::string& screen)>;
  struct AttentionNote {
    std::string text;  // the output tail (reply) or the screen (question)
    std::string name;  // displayName()
  };
  // A reply when the rule holds, the session is live and the screen shows
  // no busy harness: the turn becomes "done" and the reply is counted.
  std::optional<AttentionNote> takeReply(util::SteadyTime now, const ReplyRule& rule, const ScreenTest& busyOnScreen);
  // The rising edge of a prompt on the screen of a live session: the turn
  // becomes "waiting". `gated`: a screen unchanged since the last look is
  // not read again.
  std::optional<AttentionNote> takeQuestion(const ScreenTest& promptOnScreen, bool gated);
  // Catches up the runtime state, then settles a running turn to "waiting",
  // "done" or "idle"; the screen is read again only when it changed.
  void settleTurn(util::SteadyTime now, util::WallTime wall, const SettleRule& rule,
                  const std::function<TurnHints(const std::string& screen)>& readScreen);
  // True once per stretch of output quiet for `idle`.
  bool takeIdleDone(util::SteadyTime now, std::chrono::nanoseconds idle);
  // The title trimmed, else the id.
  std::string displayName() const;
  // The last maxBytes of the ring, starting after the first line feed when
  // the ring holds more.
  std::string recentOutput(size_t maxBytes);
  // The emulator's screen text; none without an emulator.
  std::optional<std::string> screenText();

  // A model or effort read from the harness: the record takes it and, when
  // it changed, every control stream gets a runtime frame.
  void setRuntimeState(const std::string& model, const std::string& effort);
  // The runtime keys of the session listing.
  json runtimeRow();

  // ---------------------------------------------------------------------
  // Emulator readers (session_emulator.cpp).
  std::string previewText(int lines);
  int64_t ActivityAgeMs();

  // ---------------------------------------------------------------------
  // Input, submits, latency, resize, exit, archive and revival
  // (session_input.cpp, session_resize.cpp, session_exit.cpp).
  // BEGIN input block: declarations below are maintained with those files.
  // Typed input (keystrokes, pastes, approval keys, answers): a CR or LF
  // commits a turn, every non-empty write resolves attention, then the bytes
  // go to the console. True when the bytes reached a console.
  bool Write(std::string_view bytes);
  // Write for a caller that must never wait (an event loop): the turn and
  // attention effects of Write, then as much of the bytes as the console
  // takes at once, only when the console's write lock is free. Returns how many bytes were
  // written; the caller hands the rest to writeRaw on a thread that may wait.
  // Nothing at all when a line end's turn would have to wait for the session
  // lock (a parse of a flood holds it): the caller hands the whole input to
  // Write on such a thread.
  std::optional<size_t> writeInputNow(std::string_view bytes);
  // A console write without turn or attention effects, holding the console's write lock: revives
  // an archived session first; a stuck console (3 s) is replaced and the
  // bytes written once more. True when the bytes reached a console.
  bool writeRaw(std::string_view bytes);
  // Writes replies to terminal queries into `console` whole and under the console's write lock,
  // so they never land inside another writer's bytes (a paste). Never waits
  // for that lock itself (the read loop calls it): when it is busy, a helper
  // thread writes them once it is free.
  void writeAnswers(const PtyPtr& console, std::string answers);
  // A timed submit without a claim or acknowledgement.
  void WriteSubmit(const std::string& text, bool enter);
  // Text, then (when enter) the Enter as a write of its own; returns the
  // milliseconds from submittedAt to the Enter (0 without one). `delivered`
  // reports whether the text and the Enter reached the console.
  int64_t writeSubmitTimed(const std::string& text, bool enter, const std::string& submitId, util::WallTime submittedAt,
                           bool* delivered = nullptr);
  // Text, then (when enter, and beforeEnter does not withhold it) the Enter;
  // true when everything meant to be written reached the console.
  bool writeSubmitRaw(const std::string& text, bool enter, const BeforeEnter& beforeEnter);
  // "accepted", "duplicate_sent", "duplicate_pending", "invalid" or
  // "not_live". Never waits for the console and never revives.
  std::string claimSubmit(const std::string& id, util::WallTime now);
  // "accepted" (the session's submit worker types it), "duplicate",
  // "invalid" or "not_live".
  std::string submitTransaction(const std::string& id, const std::string& text);
  // Types `steps` one after another through Write, `gap` apart, holding the
  // submit lock so no other submit's keys come between them.
  void typeSteps(const std::vector<std::string>& steps, std::chrono::milliseconds gap);
  bool needsSeparatedEnter();
  void noteInput(util::WallTime t);
  int64_t startLatencySample(const std::string& submitId, util::WallTime submittedAt, util::WallTime enterAt);
  std::pair<int16_t, int16_t> Grid();
  bool Resize(int16_t cols, int16_t rows);
  void settleReprint();
  // Drops the console when it is still the current one: archives the session
  // and closes every output and control queue. True when it was current.
  bool markPTYExited(const PtyPtr& console);
  void recordExit(int code, bool known);
  void emitSkarvelEnd();
  // Closes the console, if any, changing no state (the read loop records the
  // end). The caller must not hold mu.
  void Close();
  bool Closed();
  bool Archived();
  bool hasLivePTY();

  // ---------------------------------------------------------------------
  // Codex transcript capture and lifecycle guard (codex_watch.cpp).
  // Binds a Codex session to the rollout its harness writes: the one named
  // by a resume line, else the only new CLI-owned rollout for the working
  // folder within 15 s. Call before the launch line is typed.
  void startCodexTranscriptCapture();
  // Starts a new guard generation for an interactive Codex session: when
  // Codex disappears from under the console without an exit request, the
  // resume command is typed (at most 3 times in 10 minutes). Call after the
  // launch line is typed.
  void startCodexLifecycleGuard();
  // The guard loop of one generation (its own thread).
  void watchCodexLifecycle(uint64_t generation, PtyPtr console);

 private:
  void runSubmitWorker();
  void finishSubmit(const SubmitJob& job, int64_t ms, bool delivered);

 public:
  // END input block

 private:
  using State = util::Guarded<SessionState, RankedMutex>;
  // The session lock held, and the state it guards.
  using StateLock = State::Locked;

  // ---------------------------------------------------------------------
  // The steps the session's operations are made of, each under the lock
  // whose handle it takes.
  // Typed input that commits a turn (noteInput's step).
  void noteInput(const StateLock& st, util::WallTime t);
  // The console reader's half of ingestChunk.
  Forwarded forwardChunk(const StateLock& st, Chunk chunk);
  // One parse turn (parseTurn) with the lock held.
  ParseTurn parseLocked(const StateLock& st, size_t budget);
  // Parses pending output (whole chunks) until at least `budget` bytes are
  // parsed or none is left; true when some is left.
  bool catchUpEmu(const StateLock& st, size_t budget = SIZE_MAX);
  static constexpr size_t kRingBlocksPerTurn = 2;
  // The ring has sealed blocks for the host's sweep.
  void wantRingSweep();
  // The repaint stream of the screen, every pending byte parsed first.
  std::string buildSnapshot(const StateLock& st);
  // The snapshot for a stream that goes on with the console's next output
  // (an attach, a repaint in the ring): buildSnapshot, then the bytes of a
  // sequence the output so far ended inside, so its tail in the next output
  // does not print as text.
  std::string streamSnapshot(const StateLock& st);
  // Appends a repaint snapshot to the ring, sends it to every output queue
  // and moves the last repaint sequence to the new ring sequence.
  void publishRepaint(const StateLock& st, std::string snapshot);
  void setTurnState(const StateLock& st, std::string_view state);
  // The turn state a console exit leaves ("error" for a crash): changes the
  // state and its revision like the setter, so clients polling the revision
  // see it, but sends no frame (the exit ends the control streams) and
  // settles no latency sample.
  void setExitTurnState(const StateLock& st, std::string_view state);
  void setRuntimeState(const StateLock& st, const std::string& model, const std::string& effort);
  void scanRuntime(const StateLock& st, util::WallTime now);
  void runtimeCatchUp(const StateLock& st, util::WallTime now);
  void captureLatencyFirstOutput(const StateLock& st, util::WallTime now);
  void settleLatency(const StateLock& st, std::string_view state, util::WallTime now);
  // Revives an archived session; the caller holds the console's write lock.
  util::Status revive(const SessionConsole::Writing& w);
  void cutOverArchivedScreen(const StateLock& st, int16_t cols, int16_t rows);
  // The console when it is the live one.
  PtyPtr currentConsole();

  const std::shared_ptr<RingSweeper> ringSweeper_;  // none: the manager's, else the process's
  const SessionSeams seams_;
  const CodexWatchTiming codexWatch_;
  const std::shared_ptr<const util::Clock> clock_;
  util::WallTime wallNow() const { return clock_ ? clock_->now() : util::now(); }
  State state_{LockRank::state};
  // The output's counters, read without the lock.
  const std::shared_ptr<const SessionOutput::Seqs> outSeqs_ = state_.lock()->out.seqs();
  SessionConsole console_;
  RankedMutex submitMu_{LockRank::submit};  // submit transactions and typed question answers
  RunRecord record_;
  SubmitQueue submits_;
  HarnessWatch watch_;
  ReprintSuppression reprint_;
  std::once_flag skarvelEnd;   // lifecycle end post, once per session object
  std::once_flag ledgerClose;  // run ledger close entry, once per session object
  // Not part of the record: the manager that made the session (none for a
  // session made outside one, as in tests). Set before the session is
  // shared.
  std::weak_ptr<Manager> manager;
  // See readerLoop().
  std::atomic<int> loopSlot{-1};
};

using SessionPtr = std::shared_ptr<Session>;

// ---------------------------------------------------------------------------
// Free functions.

// The variables a session's child gets on top of the agent's environment, in
// order: QZ_SESSION, the blanked harness-child names, the two Claude
// switches, the phone ADB lines, the agent's executable, PATH, then the
// allowed extra entries.
std::vector<std::string> sessionEnv(const std::string& id, const std::map<std::string, std::string>& extra);
// The key trimmed matches ^[A-Z][A-Z0-9_]*$, is not reserved, and is not one of the
// names a POSIX child would run code from (BASH_ENV, LD_AUDIT, ...).
bool sessionEnvKeyAllowed(std::string_view key);
// The 23 names a caller may never set.
const std::vector<std::string>& reservedSessionEnvKeys();
const std::vector<std::string>& blankedChildEnvKeys();
// Where the sessions' hooks post ("http://127.0.0.1:8088"): the serving roles
// set it once they have bound, so `hook-emit` in a session reaches the process
// that owns it (an in-process front end, a host on another port) unless the
// user named QUORVEL_BETA_HOOK_URL. Empty leaves hook-emit to its default.
void setHookBase(const std::string& listenAddr);
std::string hookBase();

// The grids a session accepts: each side in 2..4096 and at most 1,048,576
// cells in all (a 4096x4096 grid costs about 500 MB of emulator memory).
inline constexpr int kMaxGridSide = 4096;
inline constexpr int64_t kMaxGridCells = 1 << 20;
bool gridInBounds(int64_t cols, int64_t rows);
// Brings any grid (a stored one, a create request's) into those bounds:
// each side clamped, then rows cut until the cell count fits.
std::pair<int16_t, int16_t> clampGrid(int64_t cols, int64_t rows);

// The attach request's grid: in the bounds above, else (0, 0).
std::pair<int16_t, int16_t> wsGridFromQuery(std::string_view cols, std::string_view rows);
struct ResumeQuery {
  uint64_t seq = 0;
  int64_t epoch = 0;
  bool ok = false;
};
// "resumeSeq" (unsigned 64-bit) and "resumeEpoch" (0 or more), both present
// and valid, else not ok.
ResumeQuery wsResumeFromQuery(std::string_view resumeSeq, std::string_view resumeEpoch);

}  // namespace session
