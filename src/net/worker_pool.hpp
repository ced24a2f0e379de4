#pragma once
// The bounded pool of threads that runs work which may wait (a handler that
// reads a disk, waits for a child process or a full console), so the event
// loops never do. Two workers stay, what an idle host needs; requests that
// find every worker busy start more at once, up to about one per core, and
// work that waits long with every worker busy starts more still, up to a
// fixed ceiling. The extra ones end after a quiet spell. Past the ceiling
// work waits in the queue: the number of threads never follows the number
// of connections.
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
  // A pool of its own with at most `ceiling` workers (tests that cap the
  // pool small); like the shared one it lives until the process ends.
  static WorkerPool& create(size_t ceiling);

 protected:
  virtual ~WorkerPool() = default;
};

}  // namespace net
