#pragma once
// A small fixed pool of event loops, each run by exactly one thread. Session
// consoles and attached clients are spread over the loops, so the number of
// threads does not grow with sessions or clients.
//
// Rules for work on a loop: it never blocks (no sleeps, no waiting writes, no
// locks held for long), and what it throws is caught and logged at the loop,
// which then carries on. Every loop is run by one thread only, so work posted
// to one loop runs in order and never concurrently with other work there.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace net {

class LoopImpl;
class LoopPool;

// Posts to a loop from a thread that may outlive it (a short-lived worker):
// once the loop is gone, posted work is dropped instead.
class LoopGate {
 public:
  // False (and `fn` dropped) when the loop is gone.
  bool post(std::function<void()> fn);
  // Like post; from the loop's own thread the work is deferred instead: it
  // runs after the work running now, without waiting behind the work queued
  // meanwhile, when that work calls Loop::runDeferred(); as posted work
  // otherwise.
  bool soon(std::function<void()> fn);

 private:
  friend class LoopImpl;
  std::mutex mu_;
  LoopImpl* impl_ = nullptr;
  // The loop the gate was made for, set once before any thread sees the
  // gate: a caller running on that loop's thread knows it is there without
  // the lock.
  LoopImpl* owner_ = nullptr;
};

class Loop {
 public:
  // Runs `fn` on the loop, after what is already queued there. Any thread.
  void post(std::function<void()> fn);
  // Whether the calling thread is this loop's thread.
  bool inLoop() const;
  // Loop thread only: runs now the work that LoopGate::soon deferred on
  // this loop. Called by work that has just let go of its locks (a reader
  // that woke the clients on its loop).
  void runDeferred();
  // Loop thread only: work deferred from now on is left to the caller's
  // next runDeferred() (which must follow, and ends this), where otherwise
  // each batch also queues a turn of the loop in case no run comes. That
  // turn, found queued when the loop next looks at its descriptors, would
  // make it look without sleeping once more.
  void holdDeferred();
  std::shared_ptr<LoopGate> gate();

  LoopImpl& impl() { return *impl_; }

 private:
  friend class LoopPool;
  explicit Loop(std::unique_ptr<LoopImpl> impl);
  std::unique_ptr<LoopImpl> impl_;

 public:
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
};

class LoopPool {
 public:
  // `loops` 0: defaultSize().
  explicit LoopPool(size_t loops = 0);
  // The loops a pool runs by default, besides the bulk one: one per core,
  // at least 2.
  static size_t defaultSize();
  // Stops every loop and joins its thread. Work still queued is dropped
  // (its captures destroyed on the calling thread).
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  size_t size() const { return loops_.size(); }
  Loop& at(size_t i) { return *loops_[i % loops_.size()]; }
  // The loops in turn.
  size_t nextIndex();
  Loop& next() { return at(nextIndex()); }
  // One more loop of the pool, never handed out by next() or at(): for work
  // that moves off a shared loop while it would crowd the others there (a
  // console printing as fast as it can).
  Loop& bulk() { return *bulk_; }

  // The pool of work that has no owner of its own (a session made outside a
  // manager); lives until the process ends.
  static LoopPool& shared();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Loop> bulk_;
  std::atomic<size_t> turn_{0};
};

// A one-shot timer on a loop, re-armable. Loop thread only (create, arm and
// cancel); the callback runs on the loop with true when it fired, false when
// it was cancelled or re-armed.
class LoopTimer {
 public:
  static std::shared_ptr<LoopTimer> create(Loop& loop);
  virtual ~LoopTimer() = default;
  virtual void after(std::chrono::milliseconds d, std::function<void(bool fired)> fn) = 0;
  virtual void cancel() = 0;
};

// Readiness of a descriptor owned elsewhere (never closed here; it must stay
// open until the watch is destroyed or released). Loop thread only.
class FdWatch {
 public:
  static std::shared_ptr<FdWatch> create(Loop& loop, int fd);
  virtual ~FdWatch() = default;
  // Calls `fn` once on the loop when the descriptor is readable (true, as
  // the descriptor itself says at that moment) or the wait was cancelled or
  // failed (false). One wait at a time.
  virtual void whenReadable(std::function<void(bool ok)> fn) = 0;
  // Reads at most `len` bytes into `buf` (which must stay valid until `fn`
  // runs): tried at once, and when that finds nothing, again at the next
  // readiness, so readiness that comes between two reads is not lost. A
  // read that returned fewer bytes than asked emptied the descriptor, so
  // the next one waits for readiness without trying first (no read that
  // finds nothing after each echo), unless the readiness last seen carried
  // a hang-up: that is announced only once, and only the next read sees the
  // end. `fn` runs on the loop with the bytes read (> 0), 0 at the end of
  // the file, or -1 and the errno of a failure (ECANCELED after release).
  // One read or wait at a time.
  virtual void readSome(char* buf, size_t len, std::function<void(long n, int err)> fn) = 0;
  // Cancels a pending wait and lets go of the descriptor.
  virtual void release() = 0;
};

}  // namespace net
