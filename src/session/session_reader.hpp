#pragma once
// The console reader (see session_reader.cpp) and the two things it drives:
// the loops it runs on and the console and session it reads for. The
// product gives it the pool's loops and a session's pty; tests give it
// loops and a console of their own that run only when the test steps them.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/event_loop.hpp"
#include "platform/pty.hpp"
#include "session/console_reader_states.hpp"
#include "session/session_output.hpp"

namespace session {

// A loop as the reader uses it. Loop thread only, except postFromAnyThread.
class ReaderLoop {
 public:
  virtual ~ReaderLoop() = default;
  virtual void post(std::function<void()> fn) = 0;
  // From any thread; dropped once the loop is gone.
  virtual void postFromAnyThread(std::function<void()> fn) = 0;
  // Runs the work deferred on this loop (the pumps of clients woken by a
  // hand-over).
  virtual void runDeferred() = 0;
  // What is deferred from now on waits for the next runDeferred(), which
  // the caller makes (no turn of the loop queued for it meanwhile).
  virtual void holdDeferred() {}
  virtual std::shared_ptr<net::FdWatch> watch(int fd) = 0;
  virtual std::shared_ptr<net::LoopTimer> timer() = 0;
};

// One of the pool's loops.
std::shared_ptr<ReaderLoop> readerLoopOf(net::Loop& loop);

// The console and the session the reader reads for.
class ReaderHost {
 public:
  virtual ~ReaderHost() = default;

  // ---- the console (as platform::Pty says) ----
  virtual platform::Pty::WaitFds waitFds() = 0;
  virtual void exitWatchedByCaller() = 0;
  virtual bool childEnded() = 0;
  virtual platform::Pty::ReadStep afterRead(long n, int err) = 0;
  virtual platform::Pty::ReadStep readStep(char* buf, size_t n, size_t* got) = 0;
  virtual bool confirmChildGone() = 0;
  virtual bool isClosed() = 0;
  virtual std::chrono::milliseconds lingerTime() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;

  // ---- the session ----
  // How a held reader is restarted (any thread).
  virtual void setResume(std::function<void()> resume) = 0;
  struct HandOver {
    Forwarded fw;
    size_t unparsed = 0;  // the backlog after it
    bool parsed = false;  // the backlog was parsed with it, all of it
  };
  // Hands `chunk` over when the session's lock is free (then `chunk` is
  // left empty); nothing when it is taken. With `parseSmall` (the reader
  // parses a small backlog on its own loop), a backlog after it that is
  // small (reader::kParseHereBytes) and holds nothing up is parsed in the
  // same hold of the lock.
  virtual std::optional<HandOver> tryHandOver(std::string& chunk, bool parseSmall) = 0;
  // Held for clients: whether they caught up, when the lock is free.
  virtual std::optional<SessionOutput::ReaderHold> tryRecheckClients() = 0;
  // Parses up to `budget` bytes of the backlog (waiting for the lock, or
  // nothing when `tryOnly` and it is taken); whether more is left.
  virtual std::optional<bool> parse(size_t budget, bool tryOnly) = 0;
  // The console is over: `last` goes in ahead of the end, off the loop.
  virtual void finish(std::string last) = 0;
};

class ConsoleReader : public std::enable_shared_from_this<ConsoleReader> {
 public:
  // `bulk`: where a flood or a steady stream is read, and parsed (null:
  // nowhere else); `parse`: where the output read on `home` is parsed
  // (but for an echo's, parsed where it was read).
  ConsoleReader(std::shared_ptr<ReaderHost> host, std::shared_ptr<ReaderLoop> home, std::shared_ptr<ReaderLoop> bulk,
                std::shared_ptr<ReaderLoop> parse);

  // On the home loop.
  void start();

  // On the loop the console is read on now (tests).
  const reader::Machine& machine() const { return m_; }

  class SessionHost;  // the product's host: a session and its pty

 private:
  void dispatch(reader::Input in);
  std::optional<reader::Input> apply(const reader::Actions& a);
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  bool stale(uint64_t ep) const { return ep != epoch(); }
  // Posts `in` to be dispatched on the loop the console is read on now,
  // unless that loop is left meanwhile (the callback belongs to the old one).
  std::function<void()> onLoop(reader::Input in);

  void bind();
  void read();
  void watchWake();
  void watchExit();
  void armTimer(reader::Timer t);
  void armJoin();
  void retry(bool soon);
  void armRecheck();
  void armParse();
  void queueParse();
  void queueParseOn(std::shared_ptr<ReaderLoop> loop);
  void parseTurn(std::shared_ptr<ReaderLoop> loop);
  void parseHere();
  size_t drain();
  std::optional<reader::Input> forward();
  std::optional<reader::Input> checkClients();
  void moveTo(reader::Place to);
  void postResume();
  void end();

  std::shared_ptr<ReaderHost> host_;
  std::shared_ptr<ReaderLoop> home_, bulk_, parse_;
  std::shared_ptr<ReaderLoop> loop_;  // where the console is read now: home_ or bulk_
  reader::Machine m_;
  reader::RateWindow rate_;
  std::atomic<bool> onBulk_{false};  // loop_ is bulk_, for the parse turns on other loops
  std::atomic<uint64_t> epoch_{0};   // m_.epoch, for callbacks that may run on a loop left behind
  std::mutex gateMu_;                // gate_ and the epoch it goes with
  std::shared_ptr<ReaderLoop> gate_;
  std::unique_ptr<char[]> buf_;  // the read buffer, reused every turn
  std::string unsent_;           // read, not yet handed to the session
  std::shared_ptr<net::FdWatch> out_, wake_, exit_;
  std::shared_ptr<net::LoopTimer> timer_, parseTimer_, joinTimer_, retryTimer_, holdTimer_;
};

}  // namespace session
