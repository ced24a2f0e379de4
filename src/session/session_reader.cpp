// The console reader: a session's console is read on one of the manager's
// event loops, never by a thread of its own. Each turn is one read of what
// the console has, handed to the ring and the subscribers (a flood's reads
// joined into large chunks first, each read still a turn of its own, so
// other sessions on the loop get in between, except on the bulk loop that
// only floods share); the emulator parses it on a strand of another loop,
// in slices, so the console drains at the pace of the reads and the
// clients' sockets rather than the parser's. A little output (an echo, a
// status line's redraw) is parsed on the reading loop itself, after it went
// out to the clients: one thread woken for it, not two. A read is
// only tried when the console has output: a read that finds the pty's
// buffer empty waits inside the kernel for the pty's own worker to refill
// it, and that wait would hold up everything else on the loop. A backlog of
// unparsed output holds the reads until the parser catches up, and so does
// a client that reads all it is sent but that the host is behind serving
// (its queue past its bound). The end of
// the output hands the exit bookkeeping (which waits) to a short-lived
// thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "net/event_loop.hpp"
#include "net/worker_pool.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/clock.hpp"
#include "util/heap_trim.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace session {

namespace {

// One read: the pty hands out its line buffer (4 KiB) and what its worker
// adds meanwhile, seldom more than a few KiB, so this is room to spare
// (every session keeps one); a turn on a console's own loop never does more
// than one read's work.
constexpr size_t kReadBytes = 16 * 1024;
// Without a descriptor for the child's exit, the end is polled this often.
constexpr auto kExitPollEvery = std::chrono::milliseconds(100);

// Parsed per turn of the parsing strand: small enough that other work on
// that loop (another session's keystrokes) waits at most a fraction of a
// millisecond behind it.
constexpr size_t kParseSliceBytes = 16 * 1024;
// Output of at most this much (an echo, a prompt, a status line's redraw)
// is parsed on the reader's own loop when nothing holds the reads and no
// flood is being joined: a wake-up of the parsing loop costs more than the
// parse.
constexpr size_t kParseHereBytes = 4 * 1024;

// Output read while the session's lock was taken waits in the reader, up
// to this much (then the reads wait too).
constexpr size_t kUnsentMax = 256 * 1024;

// While a flood's reads are joined (below), the parser is woken once this
// much waits (or the output pauses, or a moment passes) rather than for
// every chunk, which cost the parsing loop a wake-up and the reading loop a
// system call each.
constexpr size_t kParseBatchBytes = 64 * 1024;
constexpr auto kParseBatchWait = std::chrono::milliseconds(1);
constexpr int kQuickRetries = 8;

// Reads of a flood are joined into chunks of this size before they reach
// the ring and the clients: one fan-out, one frame and one send for many
// reads, and far fewer wake-ups of the parser. A read of at least
// kJoinFrom starts a join (an echo or a prompt goes out at once); what is
// joined goes out when it reaches kJoinBytes or kJoinWait after the join
// began, short of what a person notices.
constexpr size_t kJoinFrom = 2048;
constexpr size_t kJoinBytes = 64 * 1024;
constexpr auto kJoinWait = std::chrono::milliseconds(1);
// While clients hold the reads (their queues past the bound), whether they
// caught up is asked this often.
constexpr auto kClientRecheckEvery = std::chrono::milliseconds(2);
// Reads tried at once after a flood's read on the bulk loop (drainMore).
constexpr int kDrainReads = 32;

// A console that prints this fast over a window of reads is read on the
// pool's bulk loop, so its reads no longer come between the keystrokes of
// the sessions that share its own loop; below the lower rate it comes
// back. (Its clients stay where they are: a flood sends them a frame per
// join, not per read.)
constexpr auto kRateWindow = std::chrono::milliseconds(20);
constexpr double kFloodBytesPerSec = 4e6;
constexpr double kCalmBytesPerSec = 1e6;

}  // namespace

class ConsoleReader : public std::enable_shared_from_this<ConsoleReader> {
 public:
  // `bulk`: where a flood is read (null: nowhere else).
  ConsoleReader(SessionPtr s, PtyPtr console, net::Loop& loop, net::Loop& parseLoop, net::Loop* bulk)
      : s_(std::move(s)),
        console_(std::move(console)),
        loop_(&loop),
        home_(loop),
        bulk_(bulk),
        parseLoop_(parseLoop),
        gate_(loop.gate()) {}

  // On the loop.
  void start() {
    if (console_->waitFds().exit >= 0) {
      // Its readiness tells the child's end: the reads need not ask.
      console_->exitWatchedByCaller();
    }
    bind();
    s_->setReaderResume([weak = weak_from_this()] {
      if (auto r = weak.lock()) r->postResume();
    });
    buf_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
    windowStart_ = util::steadyNow();
    watch();
    if (console_->childEnded()) childGone();
    read();
  }

 private:
  // The watches and the timer on the loop the console is read on now.
  void bind() {
    auto fds = console_->waitFds();
    out_ = net::FdWatch::create(*loop_, fds.output);
    wake_ = net::FdWatch::create(*loop_, fds.wake);
    if (fds.exit >= 0) exit_ = net::FdWatch::create(*loop_, fds.exit);
    timer_ = net::LoopTimer::create(*loop_);
  }

  // Every callback of a watch or a timer carries the epoch it was armed in:
  // after a move to another loop, the old loop's callbacks (cancelled, or
  // already queued there) find a newer epoch and touch nothing else.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  bool stale(uint64_t ep) const { return ep != epoch(); }

  void read() {
    if (ended_ || held_ || reading_) return;
    reading_ = true;
    out_->readSome(buf_.get(), kReadBytes, [self = shared_from_this(), ep = epoch()](long n, int err) {
      if (self->stale(ep)) return;
      self->reading_ = false;
      self->done(n, err);
    });
  }

  // One read came back: its bytes go to the ring and the subscribers, and
  // the next read waits for the console's next output.
  void done(long n, int err) {
    if (ended_) return;
    if (err == ECANCELED) return;
    switch (console_->afterRead(n, err)) {
      case platform::Pty::ReadStep::Data: break;
      case platform::Pty::ReadStep::Ended: end(); return;
      default: read(); return;
    }
    unsent_.append(buf_.get(), size_t(n));
    if (childSeen_) lingerFromNow();
    if (net::Loop* to = placeFor(size_t(n))) {
      // Between two reads: nothing of this console is in flight.
      moveTo(*to);
      return;
    }
    // An echo or a prompt goes out at once; a large read starts a join, and
    // so does any read while a client is still behind: its queue counts
    // chunks, so a flood of small reads (a fast reader) would fill it with
    // a fraction of what joined chunks hold, and the client, waiting on its
    // socket anyway, gains nothing from each going out alone.
    flooding_ = joinArmed_ || size_t(n) >= kJoinFrom || clientBehind_;
    if (flooding_ && loop_ != &home_) drainMore();
    if (flooding_ && unsent_.size() < kJoinBytes) {
      joinNext();
      return;
    }
    forward();
  }

  // On the bulk loop, which only floods share, a flood is read in runs of
  // reads within one turn (up to a join's worth): each read the event loop
  // waits for costs a trip through epoll, where the pty's poll waits for
  // its worker, for a few hundred bytes; a read tried at once usually finds
  // the next ones.
  void drainMore() {
    for (int i = 0; i < kDrainReads && unsent_.size() < kJoinBytes; ++i) {
      size_t got = 0;
      if (console_->readStep(buf_.get(), kReadBytes, &got) != platform::Pty::ReadStep::Data) return;
      unsent_.append(buf_.get(), got);
      windowBytes_ += got;
    }
  }

  // The next read comes in a turn of its own (other work on the loop runs
  // in between) and joins this one; the join goes out within kJoinWait.
  void joinNext() {
    read();
    if (joinArmed_) return;
    joinArmed_ = true;
    const uint64_t gen = joinGen_;
    if (!joinTimer_) joinTimer_ = net::LoopTimer::create(*loop_);
    joinTimer_->after(kJoinWait, [self = shared_from_this(), gen, ep = epoch()](bool fired) {
      if (self->stale(ep) || !fired || gen != self->joinGen_ || self->ended_) return;
      self->joinArmed_ = false;
      self->forward();
    });
  }

  // Hands what was read to the session. Only when the session's lock is
  // free: the parser (on another loop) holds it for a slice at a time, and
  // a thread that loses the processor while holding it must not hold up
  // every other console and client on this loop. Meanwhile the reads go
  // on, joined into one chunk, and the hand-over is tried again shortly.
  void forward() {
    if (unsent_.empty() || ended_) return;
    std::unique_lock lk(s_->mu, std::try_to_lock);
    if (!lk.owns_lock()) {
      retryForward();
      if (unsent_.size() < kUnsentMax) read();
      return;
    }
    retries_ = 0;
    if (joinArmed_) {
      // The join's timer is left to lapse: re-arming replaces it.
      joinArmed_ = false;
      ++joinGen_;
    }
    auto fw = s_->forwardChunkLocked(std::make_shared<const std::string>(std::move(unsent_)));
    const size_t unparsed = s_->unparsedBytesLocked();
    lk.unlock();
    clientBehind_ = fw.clientBehind;
    unsent_.clear();
    // The pumps of clients on this loop run now that the session's lock is
    // let go, rather than a trip round the loop later.
    loop_->runDeferred();
    if (fw.scheduleParse) parseDue_ = true;
    if (parseDue_ && !flooding_ && !fw.hold && loop_ == &home_ && unparsed <= kParseHereBytes) {
      // An echo or a redraw: parsed here and now, rather than waking the
      // parsing loop's thread (and taking the lock there) for a few bytes.
      parseDue_ = false;
      parseHere();
    } else if (parseDue_) {
      if (!flooding_ || fw.hold || unparsed >= kParseBatchBytes) {
        parseDue_ = false;
        queueParse();
      } else {
        parseSoon();
      }
    }
    if (fw.hold) {
      // The parser is far behind, or a client that takes every byte is far
      // behind being served: no more reads until they drain (the console's
      // own buffer then holds the program up).
      held_ = true;
      if (fw.holdForClients) recheckClientsSoon();
      return;
    }
    read();
  }

  // The lock was taken: a few tries after the other work queued on this
  // loop, then every millisecond (a holder that was put to sleep).
  void retryForward() {
    if (retryArmed_) return;
    retryArmed_ = true;
    auto again = [self = shared_from_this(), ep = epoch()] {
      if (self->stale(ep)) return;
      self->retryArmed_ = false;
      self->forward();
    };
    if (++retries_ <= kQuickRetries) {
      loop_->post(std::move(again));
      return;
    }
    if (!retryTimer_) retryTimer_ = net::LoopTimer::create(*loop_);
    retryTimer_->after(std::chrono::milliseconds(1), [again = std::move(again)](bool fired) {
      if (fired) again();
    });
  }

  // Any thread (the parser, under the session's lock): the resume goes to
  // the loop the console is read on now, and follows it if it moves
  // meanwhile.
  void postResume() {
    std::shared_ptr<net::LoopGate> gate;
    uint64_t ep;
    {
      std::lock_guard lk(gateMu_);
      gate = gate_;
      ep = epoch();
    }
    gate->post([weak = weak_from_this(), ep] {
      auto r = weak.lock();
      if (!r) return;
      if (r->stale(ep)) r->postResume();
      else r->resume();
    });
  }

  // Held for clients: whether they caught up is asked every moment (their
  // queues drain on other loops' time, which says nothing).
  void recheckClientsSoon() {
    if (holdCheckArmed_) return;
    holdCheckArmed_ = true;
    if (!holdTimer_) holdTimer_ = net::LoopTimer::create(*loop_);
    holdTimer_->after(kClientRecheckEvery, [self = shared_from_this(), ep = epoch()](bool fired) {
      if (self->stale(ep)) return;
      self->holdCheckArmed_ = false;
      if (!fired || self->ended_ || !self->held_) return;
      std::unique_lock lk(self->s_->mu, std::try_to_lock);
      if (!lk.owns_lock()) {
        self->recheckClientsSoon();
        return;
      }
      const SessionOutput::ReaderHold h = self->s_->recheckClientHoldLocked();
      lk.unlock();
      if (h.mayGoOn) self->resume();
      else if (h.forClients) self->recheckClientsSoon();
      // Otherwise the parser's drain restarts the reads.
    });
  }

  // On the loop: the parser drained the backlog.
  void resume() {
    if (!held_ || ended_) return;
    held_ = false;
    read();
  }

  // The descriptors other than the output: close() of the console and the
  // child's exit.
  void watch() {
    auto self = shared_from_this();
    if (!wakeArmed_) {
      wakeArmed_ = true;
      wake_->whenReadable([self, ep = epoch()](bool ok) {
        if (self->stale(ep)) return;
        self->wakeArmed_ = false;
        if (self->ended_) return;
        if (self->console_->isClosed()) {
          self->end();
          return;
        }
        if (ok) self->watch();
      });
    }
    // The exit descriptor stays readable once the child is gone: watched
    // only until then.
    if (exit_ && !exitArmed_ && !childSeen_) {
      exitArmed_ = true;
      exit_->whenReadable([self, ep = epoch()](bool ok) {
        if (self->stale(ep)) return;
        self->exitArmed_ = false;
        if (self->ended_) return;
        if (!ok) {
          self->armTimer(kExitPollEvery, false);
        } else if (self->console_->confirmChildGone()) {
          self->childGone();
        } else {
          // Readiness that the child's status does not bear out: the child
          // lives, and its end is still to be watched for.
          self->watch();
        }
      });
    }
    if (!exit_) armTimer(kExitPollEvery, false);
  }

  // The child is gone: its last words may still be on their way; a quiet
  // spell without any ends the console.
  void childGone() {
    if (childSeen_) return;
    childSeen_ = true;
    lingerFromNow();
  }

  void lingerFromNow() { armTimer(platform::Pty::lingerTime(), true); }

  void armTimer(std::chrono::milliseconds d, bool endsConsole) {
    const uint64_t gen = ++timerGen_;
    timer_->after(d, [self = shared_from_this(), gen, endsConsole, ep = epoch()](bool fired) {
      if (self->stale(ep) || !fired || gen != self->timerGen_ || self->ended_) return;
      if (endsConsole) {
        // Held for the parser, the console is not quiet: ask again later.
        if (self->held_) self->lingerFromNow();
        else self->end();
        return;
      }
      if (self->console_->isClosed()) {
        self->end();
        return;
      }
      if (self->console_->confirmChildGone()) self->childGone();
      else self->armTimer(kExitPollEvery, false);
    });
  }

  // A parse is due but the output goes on: it starts within a moment even
  // if none comes.
  void parseSoon() {
    if (parseTimerArmed_) return;
    parseTimerArmed_ = true;
    if (!parseTimer_) parseTimer_ = net::LoopTimer::create(*loop_);
    parseTimer_->after(kParseBatchWait, [self = shared_from_this(), ep = epoch()](bool fired) {
      if (self->stale(ep)) return;
      self->parseTimerArmed_ = false;
      if (!fired || !self->parseDue_) return;
      self->parseDue_ = false;
      self->queueParse();
    });
  }

  void queueParse() {
    parseLoop_.post([self = shared_from_this()] { self->parseTurn(); });
  }

  // On the parsing loop: one slice of the backlog, then the emulator's
  // replies to terminal queries go back into the console.
  void parseTurn() {
    std::unique_lock lk(s_->mu);
    if (parseSliceLocked(lk, kParseSliceBytes)) queueParse();
  }

  // On the reader's loop, when the output since the last parse is small: a
  // slice parsed at once, unless the parser holds the lock now (then it
  // gets a turn of its own as usual).
  void parseHere() {
    std::unique_lock lk(s_->mu, std::try_to_lock);
    if (!lk.owns_lock()) {
      queueParse();
      return;
    }
    const bool more = parseSliceLocked(lk, kParseHereBytes);
    // What the parse sent the clients on this loop goes out now.
    loop_->runDeferred();
    if (more) queueParse();
  }

  // Parses up to `budget` bytes of the backlog under `lk`, which it lets
  // go; true when more is left (the parse turn stays queued).
  bool parseSliceLocked(std::unique_lock<RankedMutex>& lk, size_t budget) {
    size_t parsed = s_->unparsedBytesLocked();
    const bool more = s_->catchUpEmuLocked(budget);
    parsed -= s_->unparsedBytesLocked();
    if (!more) s_->parseDoneLocked();
    // The ring's sealed blocks are compressed here, off the read path.
    s_->compressRingLocked();
    std::string answers = s_->takePendingAnswersLocked();
    lk.unlock();
    if (!answers.empty()) s_->writeAnswers(console_, std::move(answers));
    // Parsed output was read, copied, parsed into lines and dropped: the
    // churn that leaves free memory behind in the arenas.
    util::noteHeapChurn(parsed);
    return more;
  }

  // After a read: the loop the console should be read on from now, when
  // that is not where it is read now. The rate is taken over a window of at
  // least kRateWindow between reads (a console quiet for a while comes back
  // with a low one).
  net::Loop* placeFor(size_t n) {
    windowBytes_ += n;
    const auto now = util::steadyNow();
    const double secs = std::chrono::duration<double>(now - windowStart_).count();
    if (secs < std::chrono::duration<double>(kRateWindow).count()) return nullptr;
    const double rate = double(windowBytes_) / secs;
    windowStart_ = now;
    windowBytes_ = 0;
    if (loop_ == &home_ && bulk_ && rate >= kFloodBytesPerSec) return bulk_;
    if (loop_ != &home_ && rate < kCalmBytesPerSec) return &home_;
    return nullptr;
  }

  // On the current loop, with no read in flight: the console is read on
  // `to` from now. What is bound to this loop is let go here (its pending
  // callbacks find a newer epoch); the output not yet handed over goes
  // along and is handed over first.
  void moveTo(net::Loop& to) {
    {
      std::lock_guard lk(gateMu_);
      epoch_.fetch_add(1, std::memory_order_acq_rel);
      gate_ = to.gate();
    }
    out_->release();
    wake_->release();
    if (exit_) exit_->release();
    out_.reset();
    wake_.reset();
    exit_.reset();
    for (auto* t : {&timer_, &parseTimer_, &joinTimer_, &retryTimer_, &holdTimer_}) {
      if (*t) (*t)->cancel();
      t->reset();
    }
    wakeArmed_ = exitArmed_ = false;
    parseTimerArmed_ = joinArmed_ = retryArmed_ = holdCheckArmed_ = false;
    ++joinGen_;
    retries_ = 0;
    loop_ = &to;
    to.post([self = shared_from_this(), ep = epoch()] {
      if (!self->stale(ep)) self->arrive();
    });
  }

  // On the loop moved to.
  void arrive() {
    if (ended_) return;
    bind();
    watch();
    if (childSeen_) lingerFromNow();
    else if (console_->childEnded()) childGone();
    if (parseDue_) {
      parseDue_ = false;
      queueParse();
    }
    if (!unsent_.empty()) forward();
    else read();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    ++timerGen_;
    timer_->cancel();
    out_->release();
    wake_->release();
    if (exit_) exit_->release();
    if (retryTimer_) retryTimer_->cancel();
    if (joinTimer_) joinTimer_->cancel();
    if (holdTimer_) holdTimer_->cancel();
    auto s = s_;
    auto console = console_;
    // The last output read goes in ahead of the end (off the loop, since
    // the lock may be taken), on a worker: consoles that end together cost
    // no thread each.
    auto last = std::make_shared<std::string>(std::move(unsent_));
    net::WorkerPool::shared().submit([s, console, last] {
      if (!last->empty()) s->forwardChunk(std::make_shared<const std::string>(std::move(*last)));
      s->consoleEnded(console);
    });
  }

  SessionPtr s_;
  PtyPtr console_;   // outlives the watches of its descriptors (declared first)
  net::Loop* loop_;  // where the console is read now: its home or the bulk loop
  net::Loop& home_;
  net::Loop* bulk_;
  net::Loop& parseLoop_;
  std::atomic<uint64_t> epoch_{0};  // moves between loops so far
  std::mutex gateMu_;               // gate_ and the epoch it goes with
  std::shared_ptr<net::LoopGate> gate_;
  util::SteadyTime windowStart_{};  // the output rate's window
  size_t windowBytes_ = 0;
  std::unique_ptr<char[]> buf_;  // the read buffer, reused every turn
  bool held_ = false;            // reads wait for the parser
  bool reading_ = false;
  std::shared_ptr<net::FdWatch> out_, wake_, exit_;
  std::shared_ptr<net::LoopTimer> timer_;
  bool wakeArmed_ = false, exitArmed_ = false, childSeen_ = false;
  std::string unsent_;         // read, not yet handed to the session
  bool flooding_ = false;      // output is being joined
  bool clientBehind_ = false;  // at the last hand-over a client was behind
  bool parseDue_ = false;      // output waits for a parse turn not yet queued
  bool parseTimerArmed_ = false;
  std::shared_ptr<net::LoopTimer> parseTimer_;
  bool joinArmed_ = false;  // a flood's reads are being joined
  uint64_t joinGen_ = 0;
  std::shared_ptr<net::LoopTimer> joinTimer_;
  bool retryArmed_ = false;
  int retries_ = 0;
  std::shared_ptr<net::LoopTimer> retryTimer_;
  bool holdCheckArmed_ = false;  // held for clients, and asking again soon
  std::shared_ptr<net::LoopTimer> holdTimer_;
  bool ended_ = false;
  uint64_t timerGen_ = 0;
};

void Session::startReader(PtyPtr console) {
  net::LoopPool* pool;
  size_t i;
  if (ManagerPtr m = manager.lock()) {
    pool = &m->loops();
    i = pool->nextIndex();
    loopSlot.store(int(i));
  } else {
    loopSlot.store(-1);
    pool = &net::LoopPool::shared();
    i = pool->nextIndex();
  }
  // The parser runs half the pool away: sessions started one after another
  // read on neighbouring loops, so a few busy ones do not parse where the
  // others read.
  net::Loop& loop = pool->at(i);
  net::Loop& parseLoop = pool->at(i + std::max<size_t>(1, pool->size() / 2));
  auto reader = std::make_shared<ConsoleReader>(shared_from_this(), std::move(console), loop, parseLoop, &pool->bulk());
  loop.post([reader] { reader->start(); });
}

}  // namespace session
