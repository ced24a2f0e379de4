#pragma once
// A chore that comes back on its own (a flush every few seconds, a sweep
// every hour, a pass over the sessions) without a thread of its own: the
// wait between two runs is a timer on an event loop, and each run is a
// piece of work on the worker pool, so a chore may read and write files.
// Runs of one ticker never overlap.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace net {

class Loop;
class LoopGate;
class LoopTimer;
class WorkerPool;

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // What a run returns: the wait before the next run, or none to wait for
  // the next poke().
  using Next = std::optional<std::chrono::milliseconds>;

  // Runs `fn` after `first`, then again after the wait each run returns. A
  // run that throws is logged and comes back after the wait before it.
  // `pool` null: the process's pool. The loop must outlive the ticker's
  // stop().
  static std::shared_ptr<Ticker> start(Loop& loop, std::chrono::milliseconds first, std::function<Next()> fn,
                                       WorkerPool* pool = nullptr);
  // Runs `fn` every `period` (the first time one period from now).
  static std::shared_ptr<Ticker> every(Loop& loop, std::chrono::milliseconds period, std::function<void()> fn,
                                       WorkerPool* pool = nullptr);

  // Runs it as soon as a worker is free instead of at its time; during a
  // run, once more right after it. Any thread.
  void poke();
  // No run starts after this, and a run under way has ended when it returns
  // (but for a stop from inside a run, which returns at once). Any thread.
  void stop();

  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  Ticker(Loop& loop, std::function<Next()> fn, WorkerPool& pool, std::chrono::milliseconds first);
  void arm(std::chrono::milliseconds d);  // any thread
  void due();                             // loop thread
  void run();                             // worker

  Loop& loop_;
  std::shared_ptr<LoopGate> gate_;
  WorkerPool& pool_;
  std::function<Next()> fn_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;              // (mu_)
  bool queued_ = false;               // a run is queued or under way (mu_)
  bool poked_ = false;                // (mu_)
  std::thread::id runner_;            // the worker inside fn_ (mu_)
  std::chrono::milliseconds last_;    // the wait before the last run (mu_)
  std::shared_ptr<LoopTimer> timer_;  // loop thread only
};

}  // namespace net
