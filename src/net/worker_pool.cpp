#include "net/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace net {
namespace {

class Pool : public WorkerPool {
 public:
  // `keep` workers stay; up to `eager` start as soon as requests wait with
  // every worker busy; more, up to `ceiling`, only for work that waited
  // long (below).
  Pool(size_t keep, size_t eager, size_t ceiling, std::chrono::milliseconds idleExit)
      : keep_(keep), eager_(std::max(keep, eager)), ceiling_(ceiling), idleExit_(idleExit) {}

  // The kept workers start at once, so the count of threads does not drift
  // with the first few requests; so does the watcher that adds workers.
  void startKept() {
    for (size_t i = 0; i < keep_; ++i) {
      {
        std::lock_guard lk(mu_);
        ++threads_;
      }
      std::thread(util::guarded("worker", [this] { run(); })).detach();
    }
    std::thread(util::guarded("worker watch", [this] { watch(); })).detach();
  }

  void submit(std::function<void()> fn) override { add(work_, std::move(fn)); }
  void submitBackground(std::function<void()> fn) override { add(background_, std::move(fn)); }

  size_t threads() const override {
    std::lock_guard lk(mu_);
    return threads_;
  }
  size_t ceiling() const override { return ceiling_; }
  size_t queued() const override {
    std::lock_guard lk(mu_);
    return work_.size() + background_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStarved = std::chrono::milliseconds(50);
  static constexpr auto kBackgroundStarved = std::chrono::milliseconds(500);
  struct Work {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  void add(std::deque<Work>& q, std::function<void()> fn) {
    std::unique_lock lk(mu_);
    q.push_back({std::move(fn), Clock::now()});
    if (!idle_.empty()) {
      // The worker that went idle last takes it: the ones idle longest stay
      // idle and retire, so a burst's extra workers do not linger.
      Idle* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return;
    }
    watchCv_.notify_one();
  }

  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void run() {
    ::pthread_setname_np(::pthread_self(), "worker");
    std::unique_lock lk(mu_);
    if (starting_ > 0) --starting_;
    for (;;) {
      if (work_.empty() && background_.empty()) {
        Idle me;
        idle_.push_back(&me);
        me.cv.wait_for(lk, idleExit_, [&] { return me.woken; });
        if (!me.woken) {
          std::erase(idle_, &me);
          if (threads_ > keep_) {
            --threads_;
            return;
          }
        }
        continue;
      }
      auto& q = work_.empty() ? background_ : work_;  // requests first
      auto fn = std::move(q.front().fn);
      q.pop_front();
      lk.unlock();
      // What a piece of work throws ends that piece only.
      try {
        fn();
      } catch (const std::exception& e) { util::logf("worker: work ended by an error: %s", e.what()); } catch (...) {
        util::logf("worker: work ended by an unknown error");
      }
      fn = nullptr;  // its captures go before the next wait
      lk.lock();
      lastDone_ = Clock::now();
    }
  }

  // Requests that find every worker busy start more workers at once, one
  // for each request waiting, up to `eager` (a burst runs side by side as
  // on a host that kept that many); they retire after a quiet spell, so an
  // idle host holds only the kept ones. Past `eager`, one more worker starts
  // only when a request's work has waited kStarved with none free (the
  // workers are busy with work that waits), one per kStarved, up to the
  // ceiling. So the count of threads follows stuck work, never a burst, nor
  // the transfers under way: background work just waits, unless it has
  // waited kBackgroundStarved with none free and no worker finishing
  // anything. Then every worker is stuck in work that may itself wait for
  // it (a job that waits for a transfer whose next piece queues behind it),
  // and only a new worker breaks the wait; workers that keep finishing
  // pieces drain the queue themselves.
  void watch() {
    ::pthread_setname_np(::pthread_self(), "worker watch");
    std::unique_lock lk(mu_);
    for (;;) {
      watchCv_.wait(lk, [&] { return (!work_.empty() || !background_.empty()) && idle_.empty(); });
      if (work_.size() > starting_ && threads_ < eager_) {
        start();
        continue;
      }
      auto now = Clock::now();
      auto due = Clock::time_point::max();
      if (!work_.empty()) due = work_.front().queued + kStarved;
      if (!background_.empty())
        due = std::min(due, std::max(background_.front().queued, lastDone_) + kBackgroundStarved);
      if (now < due) {
        watchCv_.wait_for(lk, due - now);
        continue;
      }
      if (threads_ < ceiling_) start();
      watchCv_.wait_for(lk, kStarved);
    }
  }

  // Under mu_.
  void start() {
    ++threads_;
    ++starting_;
    try {
      std::thread(util::guarded("worker", [this] { run(); })).detach();
    } catch (const std::exception&) {
      --threads_;
      --starting_;
    }
  }

  const size_t keep_, eager_, ceiling_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::deque<Work> work_;
  std::deque<Work> background_;  // taken when no other work waits
  std::condition_variable watchCv_;
  std::vector<Idle*> idle_;  // most recently idle last
  size_t threads_ = 0;
  size_t starting_ = 0;           // started, not yet taking work
  Clock::time_point lastDone_{};  // when a worker last finished a piece of work
};

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Workers that may still run at exit use it: never destroyed.
  static Pool* pool = [] {
    // An idle host needs a worker or two; a burst gets as many as there
    // are cores at once.
    size_t cores = std::max(2u, std::thread::hardware_concurrency());
    auto* p = new Pool(2, std::max<size_t>(4, cores), 256, std::chrono::seconds(5));
    p->startKept();
    return p;
  }();
  return *pool;
}

WorkerPool& WorkerPool::create(size_t ceiling) {
  ceiling = std::max<size_t>(1, ceiling);
  const size_t keep = std::min<size_t>(ceiling, 1);
  auto* p = new Pool(keep, keep, ceiling, std::chrono::seconds(5));
  p->startKept();
  return *p;
}

}  // namespace net
