// The console reader: a session's console is read on one of the manager's
// event loops, never by a thread of its own. Each turn reads what the
// console has (up to 64 KiB) and hands it to the ring and the subscribers;
// the emulator parses it on a strand of another loop, in slices, so the
// console drains at the pace of the reads and the clients' sockets rather
// than the parser's. A backlog of unparsed output holds the reads until the
// parser catches up. The end of the output hands the exit bookkeeping
// (which waits) to a short-lived thread.
#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "net/event_loop.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace session {

namespace {

constexpr size_t kReadBurstBytes = 64 * 1024;
// Without a descriptor for the child's exit, the end is polled this often.
constexpr auto kExitPollEvery = std::chrono::milliseconds(100);

// Parsed per turn of the parsing strand: small enough that other work on
// that loop (another session's keystrokes) waits at most a fraction of a
// millisecond behind it.
constexpr size_t kParseSliceBytes = 32 * 1024;

class ConsoleReader : public std::enable_shared_from_this<ConsoleReader> {
 public:
  ConsoleReader(SessionPtr s, PtyPtr console, net::Loop& loop, net::Loop& parseLoop)
      : s_(std::move(s)), console_(std::move(console)), loop_(loop), parseLoop_(parseLoop) {}

  // On the loop.
  void start() {
    auto fds = console_->waitFds();
    out_ = net::FdWatch::create(loop_, fds.output);
    wake_ = net::FdWatch::create(loop_, fds.wake);
    if (fds.exit >= 0) {
      exit_ = net::FdWatch::create(loop_, fds.exit);
      // Its readiness tells the child's end: the reads need not ask.
      console_->exitWatchedByCaller();
    }
    timer_ = net::LoopTimer::create(loop_);
    {
      std::weak_ptr<ConsoleReader> weak = weak_from_this();
      std::lock_guard lk(s_->mu);
      s_->readerResume = [weak, gate = loop_.gate()] {
        gate->post([weak] {
          if (auto r = weak.lock()) r->resume();
        });
      };
    }
    round();
  }

 private:
  // One turn: reads until the console is empty or 64 KiB are in, forwards
  // them, then waits for whatever may bring more.
  void round() {
    if (ended_ || held_) return;
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kReadBurstBytes);
    size_t got = 0;
    platform::Pty::ReadStep st = platform::Pty::ReadStep::Data;
    while (got < kReadBurstBytes) {
      size_t n = 0;
      st = console_->readStep(buf_.get() + got, std::min(kReadBufferBytes, kReadBurstBytes - got), &n);
      if (st != platform::Pty::ReadStep::Data) break;
      got += n;
    }
    if (got > 0) {
      auto fw = s_->forwardChunk(std::make_shared<const std::string>(buf_.get(), got));
      if (fw.scheduleParse) queueParse();
      if (fw.hold) {
        // The parser is far behind: no more reads until it drains (the
        // console's own buffer then holds the program up).
        held_ = true;
        heldStep_ = st;
        return;
      }
    }
    next(st);
  }

  void next(platform::Pty::ReadStep st) {
    if (st == platform::Pty::ReadStep::Data) {
      // A full burst: more may be there. Come back after the other work
      // queued on this loop, so one busy console does not starve the rest.
      loop_.post([self = shared_from_this()] { self->round(); });
      return;
    }
    switch (st) {
      case platform::Pty::ReadStep::Idle:
        arm();
        if (!exit_) armTimer(kExitPollEvery, false);
        break;
      case platform::Pty::ReadStep::Linger:
        // The child is gone: its last words may still be on their way; a
        // quiet spell without any ends the console.
        arm();
        armTimer(platform::Pty::lingerTime(), true);
        break;
      default:
        end();
        break;
    }
  }

  // On the loop: the parser drained the backlog.
  void resume() {
    if (!held_ || ended_) return;
    held_ = false;
    next(heldStep_);
  }

  void queueParse() {
    parseLoop_.post([self = shared_from_this()] { self->parseTurn(); });
  }

  // On the parsing loop: one slice of the backlog, then the emulator's
  // replies to terminal queries go back into the console.
  void parseTurn() {
    bool more;
    std::string answers;
    {
      std::lock_guard lk(s_->mu);
      more = s_->catchUpEmuLocked(kParseSliceBytes);
      if (!more) s_->parseQueued = false;
      // The ring's sealed blocks are compressed here, off the read path.
      s_->ring.compressSealed(1);
      answers.swap(s_->pendingAnswers);
    }
    if (!answers.empty()) s_->writeAnswers(console_, std::move(answers));
    if (more) queueParse();
  }

  void arm() {
    auto self = shared_from_this();
    if (!outArmed_) {
      outArmed_ = true;
      out_->whenReadable([self](bool ok) {
        self->outArmed_ = false;
        self->woken(ok);
      });
    }
    if (!wakeArmed_) {
      wakeArmed_ = true;
      wake_->whenReadable([self](bool ok) {
        self->wakeArmed_ = false;
        self->woken(ok);
      });
    }
    // The exit descriptor stays readable once the child is gone: watched
    // only until then.
    if (exit_ && !exitArmed_ && !exitSeen_) {
      exitArmed_ = true;
      exit_->whenReadable([self](bool ok) {
        self->exitArmed_ = false;
        if (ok) {
          self->exitSeen_ = true;
          self->console_->noteChildGone();
        }
        self->woken(ok);
      });
    }
  }

  void woken(bool ok) {
    if (ended_ || held_) return;
    if (!ok) {
      // A wait that failed (not one this reader cancelled): poll instead of
      // spinning on it.
      armTimer(kExitPollEvery, false);
      return;
    }
    round();
  }

  void armTimer(std::chrono::milliseconds d, bool endsConsole) {
    const uint64_t gen = ++timerGen_;
    timer_->after(d, [self = shared_from_this(), gen, endsConsole](bool fired) {
      if (!fired || gen != self->timerGen_ || self->ended_) return;
      if (endsConsole)
        self->end();
      else
        self->round();
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    ++timerGen_;
    timer_->cancel();
    out_->release();
    wake_->release();
    if (exit_) exit_->release();
    auto s = s_;
    auto console = console_;
    try {
      std::thread(util::guarded("console end", [s, console] { s->consoleEnded(console); })).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: the bookkeeping must still happen, even if it
      // holds this loop up for a moment.
      util::logf("session %s: console end on the loop: %s", s->ID.c_str(), e.what());
      s->consoleEnded(console);
    }
  }

  SessionPtr s_;
  PtyPtr console_;  // outlives the watches of its descriptors (declared first)
  net::Loop& loop_;
  net::Loop& parseLoop_;
  std::unique_ptr<char[]> buf_;  // the read buffer, reused every turn
  bool held_ = false;            // reads wait for the parser
  platform::Pty::ReadStep heldStep_ = platform::Pty::ReadStep::Data;
  std::shared_ptr<net::FdWatch> out_, wake_, exit_;
  std::shared_ptr<net::LoopTimer> timer_;
  bool outArmed_ = false, wakeArmed_ = false, exitArmed_ = false, exitSeen_ = false;
  bool ended_ = false;
  uint64_t timerGen_ = 0;
};

}  // namespace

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
  auto reader = std::make_shared<ConsoleReader>(shared_from_this(), std::move(console), loop, parseLoop);
  loop.post([reader] { reader->start(); });
}

}  // namespace session
