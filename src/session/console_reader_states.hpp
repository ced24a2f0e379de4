#pragma once
// The console reader's states and the one function that moves between them.
// Pure: no loop, no descriptor, no lock, no clock. The reader
// (session_reader.cpp) turns what happens on its loop (a read came back, a
// timer fired, the session took the output) into an Input, hands it to
// step(), and carries out the Actions it gets back; what an action learns
// (whether the session's lock was free, what a run of reads found) comes
// back as the next Input.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace session::reader {

// Sizes and waits the transitions depend on.
// Output of at most this much (an echo, a prompt, a status line's redraw)
// is parsed on the reader's own loop when nothing holds the reads and no
// flood is being joined: a wake-up of the parsing loop costs more than the
// parse.
inline constexpr size_t kParseHereBytes = 4 * 1024;
// Output read while the session's lock was taken waits in the reader, up
// to this much (then the reads wait too).
inline constexpr size_t kUnsentMax = 256 * 1024;
// While a flood's reads are joined, the parser is woken once this much
// waits (or the output pauses, or a moment passes) rather than for every
// chunk, which cost the parsing loop a wake-up and the reading loop a
// system call each.
inline constexpr size_t kParseBatchBytes = 64 * 1024;
// A hand-over that found the session's lock taken is tried again this many
// times after the other work queued on the loop, then every millisecond (a
// holder that was put to sleep).
inline constexpr int kQuickRetries = 8;
// Reads of a flood are joined into chunks of this size before they reach
// the ring and the clients: one fan-out, one frame and one send for many
// reads, and far fewer wake-ups of the parser. A read of at least
// kJoinFrom starts a join (an echo or a prompt goes out at once); what is
// joined goes out when it reaches kJoinBytes or kJoinWait after the join
// began, short of what a person notices.
inline constexpr size_t kJoinFrom = 2048;
inline constexpr size_t kJoinBytes = 64 * 1024;

// Where the console is read: on its own loop among other sessions, or on
// the pool's bulk loop that only floods share.
enum class Place : uint8_t { None, Home, Bulk };

enum class State : uint8_t {
  Starting,  // made; not yet started on its loop
  Reading,   // reads go on: one is in flight, or is asked for by this step
  Full,      // output read while the session's lock was taken reached
             // kUnsentMax: no read until it is handed over
  Held,      // the parser, or a client the host is behind serving, is far
             // behind: no read until it drains (a read already in flight
             // still comes back and its output still goes out)
  Moving,    // between two loops: nothing is bound; the arrival is posted
             // to the loop moved to (`parked` is the state to go on in)
  Ended,     // the console is over
};

// What a timer of the reader's own (`timer` below) is armed for.
enum class Timer : uint8_t {
  None,
  Linger,    // the child is gone: a quiet spell without output ends the console
  ExitPoll,  // no descriptor tells the child's exit: its status is asked
};

enum class Event : uint8_t {
  Start,           // on its loop for the first time (childEnded)
  ReadData,        // a read brought `bytes` (move: where the output's rate says to read from now)
  ReadAgain,       // a read found nothing to take: the next waits for output
  ReadEnd,         // the output is over (a hang-up, or the child gone and its output drained)
  ReadCancelled,   // a read was cancelled
  Drained,         // a run of reads within the turn brought `bytes` more
  JoinDue,         // the join's timer (gen, fired)
  LockBusy,        // a hand-over found the session's lock taken
  Handed,          // the output went to the session (hold, holdForClients, scheduleParse, clientBehind, unparsed)
  RetryDue,        // time to try a hand-over again
  Resume,          // the parser drained the backlog
  RecheckDue,      // held for clients: time to ask whether they caught up (fired)
  ClientsBusy,     // ... but the session's lock was taken
  ClientsChecked,  // ... and the answer (mayGoOn, forClients)
  WakeReady,       // the close wake-up's wait came back (ok, closed)
  ExitReady,       // the exit descriptor's wait came back (ok, confirmed: the child's status bears it out)
  TimerDue,        // the reader's timer (gen, fired; for a poll: closed, confirmed)
  ParseDue,        // the batch timer of a due parse (fired)
  Arrived,         // on the loop moved to (childEnded)
};

// An event with the facts that come with it (each event reads only its own).
struct Input {
  Event event = Event::Start;
  size_t bytes = 0;
  Place move = Place::None;
  uint64_t gen = 0;
  bool fired = true;
  bool ok = true;
  bool closed = false;
  bool confirmed = false;
  bool childEnded = false;
  // Handed
  bool hold = false;
  bool holdForClients = false;
  bool scheduleParse = false;
  bool clientBehind = false;
  size_t unparsed = 0;
  bool parsed = false;  // ... and parsed in the same hold of the lock
  // ClientsChecked
  bool mayGoOn = false;
  bool forClients = false;
};

// Everything the reader's behaviour depends on.
struct Machine {
  // Fixed at the start.
  bool hasBulk = false;    // a bulk loop to move a flood to
  bool hasExitFd = false;  // the child's exit has a descriptor to watch

  State state = State::Starting;
  State parked = State::Reading;  // Moving: the state to go on in on arrival
  Place place = Place::Home;
  uint64_t epoch = 0;         // moves between loops so far
  bool inFlight = false;      // a read is in flight
  size_t unsent = 0;          // read, not yet handed to the session
  bool flooding = false;      // the last read's output is being joined
  bool clientBehind = false;  // at the last hand-over a client was behind
  bool joinOpen = false;      // a join's timer is armed (joinGen)
  uint64_t joinGen = 0;
  bool retryArmed = false;  // a hand-over is to be tried again
  int retries = 0;
  bool parseDue = false;         // output waits for a parse turn not yet queued
  bool parseTimerArmed = false;  // ... which the batch timer queues
  bool recheckArmed = false;     // held for clients, and asking again soon
  bool wakeArmed = false, exitArmed = false;
  bool childGone = false;
  Timer timer = Timer::None;  // what the reader's timer was last armed for (timerGen)
  uint64_t timerGen = 0;

  bool operator==(const Machine&) const = default;
};

// What the reader does after a step, in this order. At most one of the
// last three (drain, forward, checkClients) is asked for; what it finds is
// the next Input.
struct Actions {
  bool end = false;            // the console is over: let go of everything, hand the rest over off the loop
  Place moveTo = Place::None;  // let go of this loop's watches and timers; post the arrival there
  bool bind = false;           // watches and timers on the loop arrived at
  bool watchWake = false;      // wait for the close wake-up
  bool watchExit = false;      // wait for the exit descriptor
  Timer timer = Timer::None;   // (re)arm the reader's timer with timerGen
  bool parseHere = false;      // parse a slice on this loop now
  bool queueParse = false;     // queue a parse turn on the parsing loop
  bool armParse = false;       // the batch timer for a due parse
  bool read = false;           // one read of the console
  bool armJoin = false;        // the join's timer with joinGen
  bool retrySoon = false;      // a hand-over again after the work queued on the loop
  bool retryLater = false;     // ... or in a millisecond
  bool armRecheck = false;     // ask again soon whether clients caught up
  bool drain = false;          // read on at once within this turn (Drained)
  bool forward = false;        // hand the unsent output over (Handed or LockBusy)
  bool checkClients = false;   // whether clients caught up (ClientsChecked or ClientsBusy)

  bool operator==(const Actions&) const = default;
};

struct Step {
  Machine next;
  Actions actions;
};

// The one transition function.
Step step(Machine m, const Input& in);

// Whether a console's output should now be read elsewhere, from its rate
// over windows of at least kWindow between reads (a console quiet for a
// while comes back with a low one). A flood moves to the bulk loop at once;
// a stream moves once it has kept up its rate for kSteadyFor, and stays
// there while it streams: one thread reading every stream (runs of reads
// within a turn) spends far less on them than every loop waking for its
// share, and leaves the other loops, and their cores, to the interactive
// sessions. Back home only once the output calms down well below a
// stream's rate (hysteresis: a stream that slows for a moment stays put).
class RateWindow {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kWindow{20};
  static constexpr double kFloodBytesPerSec = 4e6;
  // A log scrolling by, not a TUI's redraws while a person types: those
  // stay under it.
  static constexpr double kStreamBytesPerSec = 512e3;
  static constexpr std::chrono::milliseconds kSteadyFor{500};
  static constexpr double kCalmBytesPerSec = 128e3;

  void begin(Time now) {
    start_ = now;
    bytes_ = 0;
  }
  // Bytes taken without a turn of their own (a run of reads).
  void add(size_t n) { bytes_ += n; }
  // After a read of `n` bytes on `at`: where to read from now on (None:
  // where it is).
  Place after(size_t n, Time now, Place at, bool hasBulk);

 private:
  Time start_{};
  size_t bytes_ = 0;
  std::chrono::steady_clock::duration steady_{};  // unbroken time at a stream's rate so far
};

const char* name(State s);
const char* name(Event e);

}  // namespace session::reader
