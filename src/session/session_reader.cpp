// The console reader: a session's console is read on one of the manager's
// event loops, never by a thread of its own. Each wake-up reads what the
// console has (up to 64 KiB) into one shared chunk, ingests it and writes
// the emulator's pending replies; the end of the output hands the exit
// bookkeeping (which waits) to a short-lived thread.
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

class ConsoleReader : public std::enable_shared_from_this<ConsoleReader> {
 public:
  ConsoleReader(SessionPtr s, PtyPtr console, net::Loop& loop)
      : s_(std::move(s)), console_(std::move(console)), loop_(loop) {}

  // On the loop.
  void start() {
    auto fds = console_->waitFds();
    out_ = net::FdWatch::create(loop_, fds.output);
    wake_ = net::FdWatch::create(loop_, fds.wake);
    if (fds.exit >= 0) exit_ = net::FdWatch::create(loop_, fds.exit);
    timer_ = net::LoopTimer::create(loop_);
    round();
  }

 private:
  // One burst: reads until the console is empty or 64 KiB are in, ingests
  // them, then waits for whatever may bring more.
  void round() {
    if (ended_) return;
    auto buf = std::make_shared<std::string>(kReadBurstBytes, '\0');
    size_t got = 0;
    platform::Pty::ReadStep st = platform::Pty::ReadStep::Data;
    while (got < kReadBurstBytes) {
      size_t n = 0;
      st = console_->readStep(buf->data() + got, std::min(kReadBufferBytes, kReadBurstBytes - got), &n);
      if (st != platform::Pty::ReadStep::Data) break;
      got += n;
    }
    if (got > 0) {
      buf->resize(got);
      if (buf->capacity() > 2 * got + 4096) buf->shrink_to_fit();
      s_->ingestChunk(std::move(buf));
      std::string answers;
      {
        std::lock_guard lk(s_->mu);
        answers.swap(s_->pendingAnswers);
      }
      if (!answers.empty()) s_->writeAnswers(console_, std::move(answers));
    }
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
        if (ok) self->exitSeen_ = true;
        self->woken(ok);
      });
    }
  }

  void woken(bool ok) {
    if (ended_) return;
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
  std::shared_ptr<net::FdWatch> out_, wake_, exit_;
  std::shared_ptr<net::LoopTimer> timer_;
  bool outArmed_ = false, wakeArmed_ = false, exitArmed_ = false, exitSeen_ = false;
  bool ended_ = false;
  uint64_t timerGen_ = 0;
};

}  // namespace

void Session::startReader(PtyPtr console) {
  net::Loop* loop;
  if (ManagerPtr m = manager.lock()) {
    size_t i = m->loops().nextIndex();
    loopSlot.store(int(i));
    loop = &m->loops().at(i);
  } else {
    loopSlot.store(-1);
    loop = &net::LoopPool::shared().next();
  }
  auto reader = std::make_shared<ConsoleReader>(shared_from_this(), std::move(console), *loop);
  loop->post([reader] { reader->start(); });
}

}  // namespace session
