#pragma once
// A deterministic harness for the console reader: loops that run posted
// work and timers only when the test steps them, on a clock the test moves,
// and a console and session whose reads, lock, back-pressure, hang-up and
// exit the test controls. The fakes keep to the real ones' contracts
// (callbacks always come later on the loop, never inside the call; one wait
// or read at a time per watch; nothing on a released watch) and note every
// breach in `misuse`, which each test checks is empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/session_reader.hpp"

namespace readertest {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

struct World {
  Time now{std::chrono::seconds(1000)};
  std::vector<std::string> misuse;
  std::string running;  // the loop whose work runs now
};

class FakeLoop;

class FakeTimer final : public net::LoopTimer {
 public:
  explicit FakeTimer(FakeLoop& loop) : loop_(loop) {}
  void after(std::chrono::milliseconds d, std::function<void(bool)> fn) override;
  void cancel() override;
  // Posts the callback when its time has come.
  void fireIfDue(Time now);
  bool armed() const { return bool(fn_); }
  // Drops the pending callback unrun (the harness's end).
  void forget() { auto dropped = std::exchange(fn_, nullptr); }

 private:
  FakeLoop& loop_;
  Time due_{};
  std::function<void(bool)> fn_;
};

class FakeWatch final : public net::FdWatch {
 public:
  FakeWatch(FakeLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  void whenReadable(std::function<void(bool)> fn) override;
  void readSome(char* buf, size_t len, std::function<void(long, int)> fn) override;
  void release() override;

  int fd() const { return fd_; }
  bool released() const { return released_; }
  bool reading() const { return bool(readFn_); }
  bool waiting() const { return bool(waitFn_); }
  // Drops the pending read and wait unrun (the harness's end).
  void forget() {
    auto wait = std::exchange(waitFn_, nullptr);
    auto read = std::exchange(readFn_, nullptr);
  }
  // Test side: what the descriptor does. Each completes the pending read
  // or wait later, on the loop.
  void give(const std::string& bytes);  // the read gets these bytes
  void endOfFile();                     // the read gets 0 (a hang-up)
  void readable();                      // the wait is told the descriptor is readable

 private:
  FakeLoop& loop_;
  int fd_;
  bool released_ = false;
  std::function<void(bool)> waitFn_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::function<void(long, int)> readFn_;
};

class FakeLoop final : public session::ReaderLoop {
 public:
  FakeLoop(World& w, std::string name) : w_(w), name_(std::move(name)) {}

  void post(std::function<void()> fn) override {
    if (beforeNextPost) std::exchange(beforeNextPost, nullptr)();
    queue_.push_back(std::move(fn));
  }
  void postFromAnyThread(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
  void runDeferred() override {
    ++deferredRuns;
    if (onRunDeferred) onRunDeferred();
  }
  std::shared_ptr<net::FdWatch> watch(int fd) override {
    auto w = std::make_shared<FakeWatch>(*this, fd);
    watches_.push_back(w);
    return w;
  }
  std::shared_ptr<net::LoopTimer> timer() override {
    auto t = std::make_shared<FakeTimer>(*this);
    timers_.push_back(t);
    return t;
  }

  // Runs the posted work, and what that posts, until none is left.
  size_t run() {
    size_t n = 0;
    while (runOne()) ++n;
    return n;
  }
  // Runs only the oldest posted work.
  bool runOne() {
    if (queue_.empty()) return false;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    const std::string was = std::exchange(w_.running, name_);
    fn();
    w_.running = was;
    return true;
  }
  size_t queued() const { return queue_.size(); }
  // Posts the callbacks of the timers whose time has come.
  void fireDue() {
    for (auto& t : timers_)
      if (auto p = t.lock()) p->fireIfDue(w_.now);
  }
  // The live watch of `fd` (null when there is none); a second live one is
  // a misuse.
  FakeWatch* on(int fd) {
    FakeWatch* found = nullptr;
    for (auto& w : watches_) {
      auto p = w.lock();
      if (!p || p->released() || p->fd() != fd) continue;
      if (found) note("two live watches of fd " + std::to_string(fd));
      found = p.get();
    }
    return found;
  }
  bool anyTimerArmed() const {
    return std::any_of(timers_.begin(), timers_.end(), [](auto& t) {
      auto p = t.lock();
      return p && p->armed();
    });
  }
  void note(const std::string& what) { w_.misuse.push_back(name_ + ": " + what); }
  // Drops every queued piece of work and every pending callback unrun, as
  // a real loop's end does: they hold the reader, which holds them.
  // What is dropped may post more (a reader let go releases its watches):
  // that is dropped too.
  void forget() {
    for (int i = 0; i < 8; ++i) {
      auto queued = std::exchange(queue_, {});
      for (auto& w : watches_)
        if (auto p = w.lock()) p->forget();
      for (auto& t : timers_)
        if (auto p = t.lock()) p->forget();
      queued.clear();
      if (queue_.empty()) return;
    }
  }

  int deferredRuns = 0;
  // Runs at each runDeferred(): where the clients' pumps woken on this
  // loop would send.
  std::function<void()> onRunDeferred;
  // Runs (once) just before the next post(): the window between what the
  // reader did and the work it posts.
  std::function<void()> beforeNextPost;

 private:
  friend class FakeWatch;
  friend class FakeTimer;
  World& w_;
  std::string name_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::weak_ptr<FakeWatch>> watches_;
  std::vector<std::weak_ptr<FakeTimer>> timers_;
};

inline void FakeTimer::after(std::chrono::milliseconds d, std::function<void(bool)> fn) {
  if (fn_) loop_.post([old = std::move(fn_)] { old(false); });
  fn_ = std::move(fn);
  due_ = loop_.w_.now + d;
}
inline void FakeTimer::cancel() {
  if (fn_) loop_.post([old = std::move(fn_)] { old(false); });
  fn_ = nullptr;
}
inline void FakeTimer::fireIfDue(Time now) {
  if (!fn_ || due_ > now) return;
  loop_.post([f = std::move(fn_)] { f(true); });
  fn_ = nullptr;
}

inline void FakeWatch::whenReadable(std::function<void(bool)> fn) {
  if (released_) loop_.note("a wait on released fd " + std::to_string(fd_));
  if (waitFn_) loop_.note("a second wait on fd " + std::to_string(fd_));
  waitFn_ = std::move(fn);
}
inline void FakeWatch::readSome(char* buf, size_t len, std::function<void(long, int)> fn) {
  if (released_) loop_.note("a read on released fd " + std::to_string(fd_));
  if (readFn_) loop_.note("a second read on fd " + std::to_string(fd_));
  buf_ = buf;
  len_ = len;
  readFn_ = std::move(fn);
}
inline void FakeWatch::release() {
  released_ = true;
  if (waitFn_) loop_.post([f = std::move(waitFn_)] { f(false); });
  if (readFn_) loop_.post([f = std::move(readFn_)] { f(-1, ECANCELED); });
  waitFn_ = nullptr;
  readFn_ = nullptr;
}
inline void FakeWatch::give(const std::string& bytes) {
  ASSERT_TRUE(readFn_) << "no read waits on fd " << fd_;
  const size_t n = std::min(bytes.size(), len_);
  std::memcpy(buf_, bytes.data(), n);
  loop_.post([f = std::exchange(readFn_, nullptr), n] { f(long(n), 0); });
}
inline void FakeWatch::endOfFile() {
  ASSERT_TRUE(readFn_) << "no read waits on fd " << fd_;
  loop_.post([f = std::exchange(readFn_, nullptr)] { f(0, 0); });
}
inline void FakeWatch::readable() {
  ASSERT_TRUE(waitFn_) << "no wait on fd " << fd_;
  loop_.post([f = std::exchange(waitFn_, nullptr)] { f(true); });
}

// The console and the session. The session's backlog is modelled as the
// real one behaves towards the reader: a hand-over that takes it to
// `holdAt` holds the reader, and a parse that brings it under half of that
// resumes it (from the parsing loop, as the parser does).
class FakeHost final : public session::ReaderHost {
 public:
  static constexpr int kOut = 10, kWake = 11, kExit = 12;
  explicit FakeHost(World& w) : w_(w) {}

  // ---- the console ----
  bool hasExitFd = true;
  bool childAlive = true;
  bool closed = false;
  std::deque<std::string> drainable;  // what reads within a turn find
  int confirms = 0;

  platform::Pty::WaitFds waitFds() override { return {kOut, kWake, hasExitFd ? kExit : -1}; }
  void exitWatchedByCaller() override {}
  bool childEnded() override { return !childAlive; }
  platform::Pty::ReadStep afterRead(long n, int err) override {
    if (closed) return platform::Pty::ReadStep::Ended;
    if (n > 0) return platform::Pty::ReadStep::Data;
    if (n == 0 || err != EAGAIN) return platform::Pty::ReadStep::Ended;
    return childAlive ? platform::Pty::ReadStep::Idle : platform::Pty::ReadStep::Linger;
  }
  platform::Pty::ReadStep readStep(char* buf, size_t n, size_t* got) override {
    if (drainable.empty()) return platform::Pty::ReadStep::Idle;
    std::string& next = drainable.front();
    *got = std::min(n, next.size());
    std::memcpy(buf, next.data(), *got);
    next.erase(0, *got);
    if (next.empty()) drainable.pop_front();
    return platform::Pty::ReadStep::Data;
  }
  bool confirmChildGone() override {
    ++confirms;
    return !childAlive;
  }
  bool isClosed() override { return closed; }
  std::chrono::milliseconds lingerTime() override { return 50ms; }
  Time now() override { return w_.now; }

  // ---- the session ----
  bool lockTaken = false;
  size_t holdAt = SIZE_MAX;
  bool holdForClients = false;  // the hold is for clients, and they stay behind
  bool clientBehind = false;
  std::vector<std::string> handed;  // every chunk handed over, in order
  size_t unparsed = 0;
  size_t parsedHere = 0, parsedOnLoop = 0;
  std::map<std::string, size_t> parsedBy;  // bytes parsed, by the loop they were parsed on
  std::function<void()> beforeParse;
  std::function<void()> resume;
  bool finished = false;
  std::string last;  // what the end handed over

  void setResume(std::function<void()> r) override { resume = std::move(r); }
  std::optional<HandOver> tryHandOver(std::string& chunk, bool parseSmall) override {
    if (lockTaken) return std::nullopt;
    HandOver h;
    handed.push_back(std::move(chunk));
    chunk.clear();
    unparsed += handed.back().size();
    h.fw.scheduleParse = !parseQueued_;
    parseQueued_ = true;
    h.fw.hold = unparsed >= holdAt || holdForClients;
    h.fw.holdForClients = holdForClients;
    h.fw.clientBehind = clientBehind;
    held_ = held_ || h.fw.hold;
    if (parseSmall && !h.fw.hold && unparsed <= session::reader::kParseHereBytes) {
      // Parsed in the same hold, as the session does.
      parsedHere += unparsed;
      parsedBy[w_.running] += unparsed;
      unparsed = 0;
      parseQueued_ = false;
      h.parsed = true;
    }
    h.unparsed = unparsed;
    return h;
  }
  std::optional<session::SessionOutput::ReaderHold> tryRecheckClients() override {
    if (lockTaken) return std::nullopt;
    ++rechecks;
    session::SessionOutput::ReaderHold h;
    h.forClients = holdForClients;
    h.mayGoOn = !holdForClients && unparsed < holdAt / 2;
    if (h.mayGoOn) held_ = false;
    return h;
  }
  std::optional<bool> parse(size_t budget, bool tryOnly) override {
    if (beforeParse) beforeParse();
    if (tryOnly && lockTaken) return std::nullopt;
    const size_t n = std::min(budget, unparsed);
    unparsed -= n;
    (tryOnly ? parsedHere : parsedOnLoop) += n;
    parsedBy[w_.running] += n;
    const bool more = unparsed > 0;
    if (!more) parseQueued_ = false;
    if (held_ && !holdForClients && unparsed < holdAt / 2) {
      held_ = false;
      if (resume) resume();
    }
    return more;
  }
  void finish(std::string rest) override {
    if (finished) w_.misuse.push_back("the console ended twice");
    finished = true;
    last = std::move(rest);
  }

  int rechecks = 0;

  std::string allHanded() const {
    std::string all;
    for (auto& c : handed) all += c;
    return all;
  }

 private:
  World& w_;
  bool parseQueued_ = false;
  bool held_ = false;
};

// A reader on a home loop, a bulk loop and a parsing loop of its own.
struct Harness {
  World w;
  std::shared_ptr<FakeLoop> home = std::make_shared<FakeLoop>(w, "home");
  std::shared_ptr<FakeLoop> bulk = std::make_shared<FakeLoop>(w, "bulk");
  std::shared_ptr<FakeLoop> parser = std::make_shared<FakeLoop>(w, "parser");
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(w);
  std::shared_ptr<session::ConsoleReader> reader;

  ~Harness() {
    for (auto* l : {home.get(), bulk.get(), parser.get()}) l->forget();
  }

  void start() {
    reader = std::make_shared<session::ConsoleReader>(host, home, bulk, parser);
    home->post([r = reader] { r->start(); });
    home->run();
  }
  const session::reader::Machine& m() const { return reader->machine(); }
  // The loop the console is read on now.
  FakeLoop& current() { return m().place == session::reader::Place::Bulk ? *bulk : *home; }
  FakeWatch* out() { return current().on(FakeHost::kOut); }
  // Moves the clock and runs what came due on every loop until all is quiet.
  void advance(std::chrono::milliseconds d) {
    w.now += d;
    settle();
  }
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      for (auto* l : {home.get(), bulk.get(), parser.get()}) l->fireDue();
      if (home->run() + bulk->run() + parser->run() == 0) return;
    }
    w.misuse.push_back("the loops never settled");
  }
  // One read of `bytes` on the loop the console is read on now, and what
  // follows from it.
  void give(const std::string& bytes) {
    FakeWatch* o = out();
    ASSERT_TRUE(o && o->reading()) << "no read waits for output";
    o->give(bytes);
    current().run();
  }
};

}  // namespace readertest
