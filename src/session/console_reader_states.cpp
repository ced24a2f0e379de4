#include "session/console_reader_states.hpp"

namespace session::reader {

namespace {

// The steps below change `m` and ask for work in `a`; each is one piece of
// the reader's behaviour, shared by the events that lead to it.
struct Run {
  Machine& m;
  Actions& a;

  // One read, when reads go on and none is in flight.
  void read() {
    if (m.state != State::Reading || m.inFlight) return;
    m.inFlight = true;
    a.read = true;
  }

  void armTimer(Timer t) {
    ++m.timerGen;
    m.timer = t;
    a.timer = t;
  }

  // The descriptors other than the output: close() of the console and the
  // child's exit (which stays readable once the child is gone: watched only
  // until then; without it, the exit is polled).
  void watch() {
    if (!m.wakeArmed) {
      m.wakeArmed = true;
      a.watchWake = true;
    }
    if (m.hasExitFd && !m.exitArmed && !m.childGone) {
      m.exitArmed = true;
      a.watchExit = true;
    }
    if (!m.hasExitFd) armTimer(Timer::ExitPoll);
  }

  // The child is gone: its last words may still be on their way; a quiet
  // spell without any ends the console.
  void childGone() {
    if (m.childGone) return;
    m.childGone = true;
    armTimer(Timer::Linger);
  }

  void end() {
    if (m.state == State::Ended) return;
    m.state = State::Ended;
    m.inFlight = false;
    ++m.timerGen;
    m.timer = Timer::None;
    a = Actions{};
    a.end = true;
  }

  void forward() {
    if (m.unsent == 0) return;
    a.forward = true;
  }

  // The next read comes in a turn of its own and joins this one; the join
  // goes out within the join's wait.
  void joinNext() {
    read();
    if (m.joinOpen) return;
    m.joinOpen = true;
    a.armJoin = true;
  }

  // After a read's output (and a run's) was added to what waits: joined
  // with the next while a flood goes on, handed over otherwise.
  void afterOutput() {
    if (m.flooding && m.unsent < kJoinBytes) {
      joinNext();
      return;
    }
    forward();
  }

  // Between two reads: nothing of this console is in flight. Everything
  // bound to this loop is let go (its pending callbacks find a newer epoch).
  void moveTo(Place to) {
    ++m.epoch;
    m.parked = m.state;
    m.state = State::Moving;
    m.place = to;
    m.wakeArmed = m.exitArmed = false;
    m.parseTimerArmed = m.joinOpen = m.retryArmed = m.recheckArmed = false;
    ++m.joinGen;
    m.retries = 0;
    ++m.timerGen;
    m.timer = Timer::None;
    a.moveTo = to;
  }

  void retry() {
    if (m.retryArmed) return;
    m.retryArmed = true;
    if (++m.retries <= kQuickRetries) a.retrySoon = true;
    else a.retryLater = true;
  }

  void recheckSoon() {
    if (m.recheckArmed) return;
    m.recheckArmed = true;
    a.armRecheck = true;
  }

  void resume() {
    if (m.state == State::Held) {
      m.state = State::Reading;
      read();
    } else if (m.state == State::Moving && m.parked == State::Held) {
      // Resumed before the arrival: the arrival reads.
      m.parked = State::Reading;
    }
  }

  void handed(const Input& in) {
    m.retries = 0;
    if (m.joinOpen) {
      // The join's timer is left to lapse: re-arming replaces it.
      m.joinOpen = false;
      ++m.joinGen;
    }
    m.clientBehind = in.clientBehind;
    m.unsent = 0;
    if (m.state == State::Full) m.state = State::Reading;
    if (in.scheduleParse) m.parseDue = true;
    if (in.parsed) {
      // The hand-over parsed it already, what the step below would ask for.
      m.parseDue = false;
    } else if (m.parseDue && !m.flooding && !in.hold && m.place == Place::Home && in.unparsed <= kParseHereBytes) {
      // An echo or a redraw: parsed here and now, rather than waking the
      // parsing loop's thread (and taking the lock there) for a few bytes.
      m.parseDue = false;
      a.parseHere = true;
    } else if (m.parseDue) {
      if (!m.flooding || in.hold || in.unparsed >= kParseBatchBytes) {
        m.parseDue = false;
        a.queueParse = true;
      } else if (!m.parseTimerArmed) {
        // The output goes on: the parse starts within a moment even if
        // none comes.
        m.parseTimerArmed = true;
        a.armParse = true;
      }
    }
    if (in.hold) {
      // No more reads until they drain (the console's own buffer then
      // holds the program up).
      m.state = State::Held;
      if (in.holdForClients) recheckSoon();
      return;
    }
    read();
  }

  void readData(const Input& in) {
    m.unsent += in.bytes;
    const bool moves = (in.move == Place::Bulk && m.place == Place::Home && m.hasBulk) ||
                       (in.move == Place::Home && m.place == Place::Bulk);
    if (moves) {
      moveTo(in.move);
      return;
    }
    if (m.childGone) armTimer(Timer::Linger);
    // An echo or a prompt goes out at once; a large read starts a join, and
    // so does any read while a client is still behind: its queue counts
    // chunks, so a flood of small reads would fill it with a fraction of
    // what joined chunks hold.
    m.flooding = m.joinOpen || in.bytes >= kJoinFrom || m.clientBehind;
    if (m.flooding && m.place == Place::Bulk && m.unsent < kJoinBytes) {
      a.drain = true;
      return;
    }
    afterOutput();
  }

  void arrived(const Input& in) {
    m.state = m.parked;
    a.bind = true;
    watch();
    if (m.childGone) armTimer(Timer::Linger);
    else if (in.childEnded) childGone();
    if (m.parseDue) {
      m.parseDue = false;
      a.queueParse = true;
    }
    if (m.unsent > 0) forward();
    else read();
  }

  void timerDue(const Input& in) {
    if (m.timer == Timer::Linger) {
      // Held for the parser, the console is not quiet: ask again later.
      if (m.state == State::Held) armTimer(Timer::Linger);
      else end();
      return;
    }
    if (in.closed) end();
    else if (in.confirmed) childGone();
    else armTimer(Timer::ExitPoll);
  }
};

}  // namespace

Step step(Machine m, const Input& in) {
  Actions a;
  Run r{m, a};
  // Before the start only the start counts; between two loops only the
  // arrival and a resume (which the arrival then honours); once ended,
  // nothing but a parse a timer still owes (the backlog is the session's).
  if ((m.state == State::Starting) != (in.event == Event::Start) ||
      (m.state == State::Moving && in.event != Event::Arrived && in.event != Event::Resume) ||
      (m.state == State::Ended && in.event != Event::ParseDue))
    return {m, a};
  switch (in.event) {
    case Event::Start:
      m.state = State::Reading;
      r.watch();
      if (in.childEnded) r.childGone();
      r.read();
      break;
    case Event::ReadData:
      m.inFlight = false;
      r.readData(in);
      break;
    case Event::ReadAgain:
      m.inFlight = false;
      r.read();
      break;
    case Event::ReadEnd:
      m.inFlight = false;
      r.end();
      break;
    case Event::ReadCancelled: m.inFlight = false; break;
    case Event::Drained:
      m.unsent += in.bytes;
      r.afterOutput();
      break;
    case Event::JoinDue:
      if (!in.fired || in.gen != m.joinGen) break;
      m.joinOpen = false;
      r.forward();
      break;
    case Event::LockBusy:
      r.retry();
      if (m.unsent < kUnsentMax) r.read();
      else if (m.state == State::Reading) m.state = State::Full;
      break;
    case Event::Handed: r.handed(in); break;
    case Event::RetryDue:
      m.retryArmed = false;
      r.forward();
      break;
    case Event::Resume: r.resume(); break;
    case Event::RecheckDue:
      m.recheckArmed = false;
      if (in.fired && m.state == State::Held) a.checkClients = true;
      break;
    case Event::ClientsBusy:
      if (m.state == State::Held) r.recheckSoon();
      break;
    case Event::ClientsChecked:
      if (in.mayGoOn) r.resume();
      else if (in.forClients && m.state == State::Held) r.recheckSoon();
      // Otherwise the parser's drain restarts the reads.
      break;
    case Event::WakeReady:
      m.wakeArmed = false;
      if (in.closed) r.end();
      else if (in.ok) r.watch();
      break;
    case Event::ExitReady:
      m.exitArmed = false;
      if (!in.ok) {
        r.armTimer(Timer::ExitPoll);
      } else if (in.confirmed) {
        r.childGone();
      } else {
        // Readiness that the child's status does not bear out: the child
        // lives, and its end is still to be watched for.
        r.watch();
      }
      break;
    case Event::TimerDue:
      if (!in.fired || in.gen != m.timerGen) break;
      r.timerDue(in);
      break;
    case Event::ParseDue:
      m.parseTimerArmed = false;
      if (!in.fired || !m.parseDue) break;
      m.parseDue = false;
      a.queueParse = true;
      break;
    case Event::Arrived:
      if (m.state == State::Moving) r.arrived(in);
      break;
  }
  return {m, a};
}

Place RateWindow::after(size_t n, Time now, Place at, bool hasBulk) {
  bytes_ += n;
  const auto span = now - start_;
  if (span < kWindow) return Place::None;
  const double rate = double(bytes_) / std::chrono::duration<double>(span).count();
  begin(now);
  if (rate >= kStreamBytesPerSec) steady_ += span;
  else steady_ = {};
  if (at == Place::Home && hasBulk && (rate >= kFloodBytesPerSec || steady_ >= kSteadyFor)) return Place::Bulk;
  if (at == Place::Bulk && rate < kCalmBytesPerSec) return Place::Home;
  return Place::None;
}

const char* name(State s) {
  switch (s) {
    case State::Starting: return "Starting";
    case State::Reading: return "Reading";
    case State::Full: return "Full";
    case State::Held: return "Held";
    case State::Moving: return "Moving";
    case State::Ended: return "Ended";
  }
  return "?";
}

const char* name(Event e) {
  static constexpr const char* kNames[] = {
      "Start",     "ReadData",  "ReadAgain", "ReadEnd",  "ReadCancelled", "Drained",     "JoinDue",
      "LockBusy",  "Handed",    "RetryDue",  "Resume",   "RecheckDue",    "ClientsBusy", "ClientsChecked",
      "WakeReady", "ExitReady", "TimerDue",  "ParseDue", "Arrived",
  };
  const auto i = size_t(e);
  return i < std::size(kNames) ? kNames[i] : "?";
}

}  // namespace session::reader
