// The console reader: a session's console is read on one of the manager's
// event loops, never by a thread of its own. Each turn is one read of what
// the console has, handed to the ring and the subscribers (a flood's reads
// joined into large chunks first, each read still a turn of its own, so
// other sessions on the loop get in between, except on the bulk loop that
// only floods and steady streams share); the emulator parses it on a
// strand of another loop, in slices, so the console drains at the pace of
// the reads and the clients' sockets rather than the parser's (on the bulk
// loop, in slices between the reads there). A little output (an echo, a
// status line's redraw) is parsed on the reading loop itself, in the same
// hold of the session's lock as its hand-over: one thread woken for it, not
// two. The clients on the reading loop are sent it last, once the next
// read is armed, so the loop sleeps right after the send. A read is
// only tried when the console has output: a read that finds the pty's
// buffer empty waits inside the kernel for the pty's own worker to refill
// it, and that wait would hold up everything else on the loop. A backlog of
// unparsed output holds the reads until the parser catches up, and so does
// a client that reads all it is sent but that the host is behind serving
// (its queue past its bound). The end of
// the output hands the exit bookkeeping (which waits) to a short-lived
// thread.
//
// What the reader does next is decided in one place only, the transition
// function of console_reader_states.hpp; this file turns what happens on
// the loops into its events and carries out its actions.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "net/heap_trim.hpp"
#include "net/worker_pool.hpp"
#include "platform/pty.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_reader.hpp"
#include "util/clock.hpp"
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
// A due parse while a flood's reads are joined starts within this even if
// no more output comes.
constexpr auto kParseBatchWait = std::chrono::milliseconds(1);
// What a flood's reads joined goes out within this after the join began.
constexpr auto kJoinWait = std::chrono::milliseconds(1);
// While clients hold the reads (their queues past the bound), whether they
// caught up is asked this often.
constexpr auto kClientRecheckEvery = std::chrono::milliseconds(2);
// Reads tried at once after a flood's read on the bulk loop (drain).
constexpr int kDrainReads = 32;

class NetReaderLoop final : public ReaderLoop {
 public:
  explicit NetReaderLoop(net::Loop& loop) : loop_(loop), gate_(loop.gate()) {}
  void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void postFromAnyThread(std::function<void()> fn) override { gate_->post(std::move(fn)); }
  void runDeferred() override { loop_.runDeferred(); }
  void holdDeferred() override { loop_.holdDeferred(); }
  std::shared_ptr<net::FdWatch> watch(int fd) override { return net::FdWatch::create(loop_, fd); }
  std::shared_ptr<net::LoopTimer> timer() override { return net::LoopTimer::create(loop_); }

 private:
  net::Loop& loop_;
  std::shared_ptr<net::LoopGate> gate_;
};

// The pumps that the hand-over or a parse wakes on this loop run when the
// scope ends, after the session's lock is let go, and no turn of the loop
// is queued for them meanwhile (its descriptors are not looked at once
// more without sleeping just for that turn). The loop is kept: the reader
// may move to another one within the scope.
class DeferredRun {
 public:
  explicit DeferredRun(std::shared_ptr<ReaderLoop> loop) : loop_(std::move(loop)) { loop_->holdDeferred(); }
  ~DeferredRun() { loop_->runDeferred(); }
  DeferredRun(const DeferredRun&) = delete;
  DeferredRun& operator=(const DeferredRun&) = delete;

 private:
  std::shared_ptr<ReaderLoop> loop_;
};

}  // namespace

std::shared_ptr<ReaderLoop> readerLoopOf(net::Loop& loop) { return std::make_shared<NetReaderLoop>(loop); }

// A session's pty, read for the session. The session's lock is only ever
// tried from the reader's loop: the parser (on another loop) holds it for a
// slice at a time, and a thread that loses the processor while holding it
// must not hold up every other console and client on that loop.
class ConsoleReader::SessionHost final : public ReaderHost {
 public:
  SessionHost(SessionPtr s, PtyPtr console) : s_(std::move(s)), console_(std::move(console)) {}

  platform::Pty::WaitFds waitFds() override { return console_->waitFds(); }
  void exitWatchedByCaller() override { console_->exitWatchedByCaller(); }
  bool childEnded() override { return console_->childEnded(); }
  platform::Pty::ReadStep afterRead(long n, int err) override { return console_->afterRead(n, err); }
  platform::Pty::ReadStep readStep(char* buf, size_t n, size_t* got) override {
    return console_->readStep(buf, n, got);
  }
  bool confirmChildGone() override { return console_->confirmChildGone(); }
  bool isClosed() override { return console_->isClosed(); }
  std::chrono::milliseconds lingerTime() override { return platform::Pty::lingerTime(); }
  std::chrono::steady_clock::time_point now() override { return util::steadyNow(); }

  void setResume(std::function<void()> resume) override { s_->setReaderResume(std::move(resume)); }

  std::optional<HandOver> tryHandOver(std::string& chunk, bool parseSmall) override {
    auto h = s_->tryHandOver(chunk, parseSmall ? reader::kParseHereBytes : 0);
    if (!h) return std::nullopt;
    HandOver r{h->fw, h->unparsed};
    if (h->parse) {
      r.parsed = !h->parse->more;
      afterParse(*h->parse);
    }
    return r;
  }

  std::optional<SessionOutput::ReaderHold> tryRecheckClients() override { return s_->tryRecheckClientHold(); }

  // One slice of the backlog, then the emulator's replies to terminal
  // queries go back into the console.
  std::optional<bool> parse(size_t budget, bool tryOnly) override {
    std::optional<Session::ParseTurn> t = s_->parseTurn(budget, tryOnly);
    if (!t) return std::nullopt;
    const bool more = t->more;
    afterParse(*t);
    return more;
  }

  // The exit bookkeeping waits: on a worker, so consoles that end together
  // cost no thread each.
  void finish(std::string last) override {
    auto s = s_;
    auto console = console_;
    auto rest = std::make_shared<std::string>(std::move(last));
    net::WorkerPool::shared().submit([s, console, rest] {
      if (!rest->empty()) s->forwardChunk(std::make_shared<const std::string>(std::move(*rest)));
      s->consoleEnded(console);
    });
  }

 private:
  // After a parse turn, with the lock let go.
  void afterParse(Session::ParseTurn& t) {
    if (!t.replies.empty()) s_->writeAnswers(console_, std::move(t.replies));
    // Parsed output was read, copied, parsed into lines and dropped: the
    // churn that leaves free memory behind in the arenas.
    net::noteHeapChurn(t.parsed);
  }

  SessionPtr s_;
  PtyPtr console_;
};

ConsoleReader::ConsoleReader(std::shared_ptr<ReaderHost> host, std::shared_ptr<ReaderLoop> home,
                             std::shared_ptr<ReaderLoop> bulk, std::shared_ptr<ReaderLoop> parse)
    : host_(std::move(host)),
      home_(std::move(home)),
      bulk_(std::move(bulk)),
      parse_(std::move(parse)),
      loop_(home_),
      gate_(home_) {
  m_.hasBulk = bulk_ != nullptr;
}

void ConsoleReader::start() {
  if (host_->waitFds().exit >= 0) {
    // Its readiness tells the child's end: the reads need not ask.
    host_->exitWatchedByCaller();
    m_.hasExitFd = true;
  }
  bind();
  host_->setResume([weak = weak_from_this()] {
    if (auto r = weak.lock()) r->postResume();
  });
  buf_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
  rate_.begin(host_->now());
  reader::Input in{.event = reader::Event::Start};
  in.childEnded = host_->childEnded();
  dispatch(in);
}

// Every event goes through the transition function; what its actions learn
// goes through it next. The pumps of the clients on this loop that the
// event woke (a hand-over, a parse) run once all of that is done and the
// next read is armed: an echo's send is then the last thing the loop does
// before it sleeps, and the client the send wakes, often put on this very
// processor, finds it free instead of preempting the reader's remaining
// work (and delaying it into the next keystroke's path).
void ConsoleReader::dispatch(reader::Input in) {
  DeferredRun pumps(loop_);
  for (;;) {
    reader::Step s = reader::step(m_, in);
    m_ = s.next;
    std::optional<reader::Input> more = apply(s.actions);
    if (!more) return;
    in = *more;
  }
}

std::optional<reader::Input> ConsoleReader::apply(const reader::Actions& a) {
  if (a.end) {
    end();
    return std::nullopt;
  }
  if (a.moveTo != reader::Place::None) {
    moveTo(a.moveTo);
    return std::nullopt;
  }
  if (a.bind) bind();
  if (a.watchWake) watchWake();
  if (a.watchExit) watchExit();
  if (a.timer != reader::Timer::None) armTimer(a.timer);
  if (a.parseHere) parseHere();
  if (a.queueParse) queueParse();
  if (a.armParse) armParse();
  if (a.read) read();
  if (a.armJoin) armJoin();
  if (a.retrySoon || a.retryLater) retry(a.retrySoon);
  if (a.armRecheck) armRecheck();
  if (a.drain) return reader::Input{.event = reader::Event::Drained, .bytes = drain()};
  if (a.forward) return forward();
  if (a.checkClients) return checkClients();
  return std::nullopt;
}

// Every callback of a watch or a timer carries the epoch it was armed in:
// after a move to another loop, the old loop's callbacks (cancelled, or
// already queued there, and run on that loop's thread) find a newer epoch
// and touch nothing else.
std::function<void()> ConsoleReader::onLoop(reader::Input in) {
  return [self = shared_from_this(), in, ep = m_.epoch] {
    if (!self->stale(ep)) self->dispatch(in);
  };
}

// The watches and the timer on the loop the console is read on now.
void ConsoleReader::bind() {
  const auto fds = host_->waitFds();
  out_ = loop_->watch(fds.output);
  wake_ = loop_->watch(fds.wake);
  if (fds.exit >= 0) exit_ = loop_->watch(fds.exit);
  timer_ = loop_->timer();
}

void ConsoleReader::read() {
  out_->readSome(buf_.get(), kReadBytes, [self = shared_from_this(), ep = m_.epoch](long n, int err) {
    if (self->stale(ep) || self->m_.state == reader::State::Ended) return;
    reader::Input in;
    if (err == ECANCELED) {
      in.event = reader::Event::ReadCancelled;
    } else {
      switch (self->host_->afterRead(n, err)) {
        case platform::Pty::ReadStep::Data:
          in.event = reader::Event::ReadData;
          in.bytes = size_t(n);
          self->unsent_.append(self->buf_.get(), size_t(n));
          in.move = self->rate_.after(size_t(n), self->host_->now(), self->m_.place, self->m_.hasBulk);
          break;
        case platform::Pty::ReadStep::Ended: in.event = reader::Event::ReadEnd; break;
        default: in.event = reader::Event::ReadAgain; break;
      }
    }
    self->dispatch(in);
  });
}

// On the bulk loop, which only floods share, a flood is read in runs of
// reads within one turn (up to a join's worth): each read the event loop
// waits for costs a trip through epoll, where the pty's poll waits for its
// worker, for a few hundred bytes; a read tried at once usually finds the
// next ones.
size_t ConsoleReader::drain() {
  size_t total = 0;
  for (int i = 0; i < kDrainReads && unsent_.size() < reader::kJoinBytes; ++i) {
    size_t got = 0;
    if (host_->readStep(buf_.get(), kReadBytes, &got) != platform::Pty::ReadStep::Data) break;
    unsent_.append(buf_.get(), got);
    rate_.add(got);
    total += got;
  }
  return total;
}

// Hands what was read to the session, when its lock is free. The pumps of
// clients on this loop run at the end of the event (dispatch), rather than
// a trip round the loop later.
std::optional<reader::Input> ConsoleReader::forward() {
  // Where the reader would parse an echo next (console_reader_states.cpp),
  // the hand-over parses it in the same hold of the lock.
  const bool parseSmall = !m_.flooding && m_.place == reader::Place::Home;
  std::optional<ReaderHost::HandOver> h = host_->tryHandOver(unsent_, parseSmall);
  if (!h) return reader::Input{.event = reader::Event::LockBusy};
  unsent_.clear();
  reader::Input in{.event = reader::Event::Handed};
  in.hold = h->fw.hold;
  in.holdForClients = h->fw.holdForClients;
  in.scheduleParse = h->fw.scheduleParse;
  in.clientBehind = h->fw.clientBehind;
  in.unparsed = h->unparsed;
  in.parsed = h->parsed;
  return in;
}

// Held for clients: whether they caught up is asked every moment (their
// queues drain on other loops' time, which says nothing).
std::optional<reader::Input> ConsoleReader::checkClients() {
  std::optional<SessionOutput::ReaderHold> h = host_->tryRecheckClients();
  if (!h) return reader::Input{.event = reader::Event::ClientsBusy};
  reader::Input in{.event = reader::Event::ClientsChecked};
  in.mayGoOn = h->mayGoOn;
  in.forClients = h->forClients;
  return in;
}

void ConsoleReader::watchWake() {
  wake_->whenReadable([self = shared_from_this(), ep = m_.epoch](bool ok) {
    if (self->stale(ep) || self->m_.state == reader::State::Ended) return;
    reader::Input in{.event = reader::Event::WakeReady};
    in.ok = ok;
    in.closed = self->host_->isClosed();
    self->dispatch(in);
  });
}

// The exit descriptor's readiness is only a hint: the child's status says
// whether it really ended.
void ConsoleReader::watchExit() {
  exit_->whenReadable([self = shared_from_this(), ep = m_.epoch](bool ok) {
    if (self->stale(ep) || self->m_.state == reader::State::Ended) return;
    reader::Input in{.event = reader::Event::ExitReady};
    in.ok = ok;
    in.confirmed = ok && self->host_->confirmChildGone();
    self->dispatch(in);
  });
}

void ConsoleReader::armTimer(reader::Timer t) {
  const auto d = t == reader::Timer::Linger ? host_->lingerTime() : kExitPollEvery;
  timer_->after(d, [self = shared_from_this(), gen = m_.timerGen, t, ep = m_.epoch](bool fired) {
    if (self->stale(ep) || self->m_.state == reader::State::Ended) return;
    reader::Input in{.event = reader::Event::TimerDue, .gen = gen, .fired = fired};
    if (fired && t == reader::Timer::ExitPoll && gen == self->m_.timerGen) {
      in.closed = self->host_->isClosed();
      in.confirmed = !in.closed && self->host_->confirmChildGone();
    }
    self->dispatch(in);
  });
}

void ConsoleReader::armJoin() {
  if (!joinTimer_) joinTimer_ = loop_->timer();
  joinTimer_->after(kJoinWait, [self = shared_from_this(), gen = m_.joinGen, ep = m_.epoch](bool fired) {
    if (!self->stale(ep)) self->dispatch({.event = reader::Event::JoinDue, .gen = gen, .fired = fired});
  });
}

// The lock was taken: a few tries after the other work queued on this
// loop, then every millisecond.
void ConsoleReader::retry(bool soon) {
  auto again = onLoop({.event = reader::Event::RetryDue});
  if (soon) {
    loop_->post(std::move(again));
    return;
  }
  if (!retryTimer_) retryTimer_ = loop_->timer();
  retryTimer_->after(std::chrono::milliseconds(1), [again = std::move(again)](bool fired) {
    if (fired) again();
  });
}

void ConsoleReader::armRecheck() {
  if (!holdTimer_) holdTimer_ = loop_->timer();
  holdTimer_->after(kClientRecheckEvery, [self = shared_from_this(), ep = m_.epoch](bool fired) {
    if (!self->stale(ep)) self->dispatch({.event = reader::Event::RecheckDue, .fired = fired});
  });
}

void ConsoleReader::armParse() {
  if (!parseTimer_) parseTimer_ = loop_->timer();
  parseTimer_->after(kParseBatchWait, [self = shared_from_this(), ep = m_.epoch](bool fired) {
    if (!self->stale(ep)) self->dispatch({.event = reader::Event::ParseDue, .fired = fired});
  });
}

// A console read on the bulk loop is parsed there too: its streams and
// floods would otherwise wake one of the shared loops for every parse, and
// take the cores the interactive sessions there need. Where its lines and
// ring blocks are allocated does not matter for memory: they live in the
// session's own blocks of pages (term/fifo_store.hpp), not among the
// allocations of whichever thread parsed them.
void ConsoleReader::queueParse() { queueParseOn(onBulk_.load(std::memory_order_acquire) ? bulk_ : parse_); }

void ConsoleReader::queueParseOn(std::shared_ptr<ReaderLoop> loop) {
  auto* on = loop.get();
  on->post([self = shared_from_this(), loop = std::move(loop)]() mutable { self->parseTurn(std::move(loop)); });
}

// One slice of the backlog at a time, the next queued behind what waits on
// the loop the console is read on now (a backlog follows the console when
// it moves). The bulk loop never waits for the session's lock (every
// stream there would wait too): when it is taken, the parsing loop takes
// that slice over, which may wait.
void ConsoleReader::parseTurn(std::shared_ptr<ReaderLoop> loop) {
  const bool bulk = loop == bulk_;
  std::optional<bool> more = host_->parse(kParseSliceBytes, bulk);
  if (!more) queueParseOn(parse_);
  else if (*more) queueParse();
}

// On the reader's loop, when the output since the last parse is small: a
// slice parsed at once, unless the parser holds the lock now (then it gets
// a turn of its own as usual).
void ConsoleReader::parseHere() {
  std::optional<bool> more = host_->parse(reader::kParseHereBytes, true);
  if (!more || *more) queueParse();
}

// Any thread (the parser, under the session's lock): the resume goes to
// the loop the console is read on now, and follows it if it moves
// meanwhile.
void ConsoleReader::postResume() {
  std::shared_ptr<ReaderLoop> gate;
  uint64_t ep;
  {
    std::lock_guard lk(gateMu_);
    gate = gate_;
    ep = epoch();
  }
  gate->postFromAnyThread([weak = weak_from_this(), ep] {
    auto r = weak.lock();
    if (!r) return;
    if (r->stale(ep)) r->postResume();
    else r->dispatch({.event = reader::Event::Resume});
  });
}

// On the current loop, with no read in flight: the console is read on `to`
// from now. What is bound to this loop is let go here; the output not yet
// handed over goes along and is handed over first.
void ConsoleReader::moveTo(reader::Place to) {
  std::shared_ptr<ReaderLoop> next = to == reader::Place::Bulk ? bulk_ : home_;
  {
    std::lock_guard lk(gateMu_);
    epoch_.store(m_.epoch, std::memory_order_release);
    gate_ = next;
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
  loop_ = next;
  onBulk_.store(to == reader::Place::Bulk, std::memory_order_release);
  loop_->post([self = shared_from_this(), ep = m_.epoch] {
    if (self->stale(ep) || self->m_.state == reader::State::Ended) return;
    reader::Input in{.event = reader::Event::Arrived};
    in.childEnded = !self->m_.childGone && self->host_->childEnded();
    self->dispatch(in);
  });
}

// The end of the output hands the exit bookkeeping (which waits) over, with
// the last output read, off the loop (the session's lock may be taken).
void ConsoleReader::end() {
  timer_->cancel();
  out_->release();
  wake_->release();
  if (exit_) exit_->release();
  for (auto* t : {&retryTimer_, &joinTimer_, &holdTimer_})
    if (*t) (*t)->cancel();
  host_->finish(std::move(unsent_));
  unsent_.clear();
}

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
  auto host = std::make_shared<ConsoleReader::SessionHost>(shared_from_this(), std::move(console));
  auto reader = std::make_shared<ConsoleReader>(std::move(host), readerLoopOf(loop), readerLoopOf(pool->bulk()),
                                                readerLoopOf(parseLoop));
  loop.post([reader] { reader->start(); });
}

}  // namespace session
