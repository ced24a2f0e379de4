#pragma once
// The pool of threads that runs the work which may take a while (a handler
// that reads a disk or forks a console), so the event loops never do. A
// fixed few workers start with the pool and stay: a burst of requests waits
// its turn, and the number of threads follows neither the connections nor
// the work queued. One more starts only when work has waited half a second
// with every worker busy and none finishing anything (they all wait on
// something), up to a ceiling, and ends after a quiet spell.
#include <chrono>
#include <cstddef>
#include <functional>

namespace net {

class WorkerPool {
 public:
  // Runs `fn` on a worker, after the work already queued. Never blocks.
  virtual void submit(std::function<void()> fn) = 0;
  // The same for work that feeds a transfer already under way (the next
  // piece of a download): run when no other work waits, so a thousand
  // transfers never queue ahead of a request. It starts no worker of its
  // own unless it has waited long with every worker busy (they may all
  // wait for it).
  virtual void submitBackground(std::function<void()> fn) = 0;
  // Workers alive now, and the ceiling.
  virtual size_t threads() const = 0;
  virtual size_t ceiling() const = 0;
  // Work waiting for a worker.
  virtual size_t queued() const = 0;

  // The process's pool: lives until the process ends.
  static WorkerPool& shared();
  // The workers it keeps.
  static size_t sharedSize();
  // A pool of its own that keeps one worker and starts at most `ceiling`
  // (tests that cap the pool small); like the shared one it lives until the
  // process ends.
  static WorkerPool& create(size_t ceiling);

 protected:
  virtual ~WorkerPool() = default;
};

}  // namespace net
