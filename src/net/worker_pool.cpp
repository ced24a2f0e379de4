#include "net/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "net/event_loop.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace net {
namespace {

class Pool : public WorkerPool {
 public:
  // `keep` workers start at once and stay; more, up to `ceiling`, only
  // through the safety valve below, and those end after a quiet spell.
  Pool(size_t keep, size_t ceiling, std::chrono::milliseconds idleExit)
      : keep_(keep), ceiling_(std::max(keep, ceiling)), idleExit_(idleExit) {}

  void startKept() {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < keep_; ++i) start();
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
  struct Work {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  void add(std::deque<Work>& q, std::function<void()> fn) {
    std::unique_lock lk(mu_);
    q.push_back({std::move(fn), Clock::now()});
    if (!idle_.empty()) {
      // The worker that went idle last takes it: the ones idle longest stay
      // idle and retire, so a valve's extra workers do not linger.
      Idle* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return;
    }
    armValve(kStuck);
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

  // The safety valve. The kept workers do the work, however much queues:
  // a burst only waits its turn, and the count of threads stays what it
  // was. One more worker starts only when work has waited kStuck with no
  // worker free and none finishing anything meanwhile: then every worker is
  // stuck in work that may itself wait for what queues behind it (a job
  // that waits for its transfer's next piece), and only a new worker breaks
  // the wait. One per kStuck, up to the ceiling. Workers that keep
  // finishing drain the queue themselves, however long it is. The check is
  // a timer on an event loop, armed only while work waits with no worker
  // free.
  static constexpr auto kStuck = std::chrono::milliseconds(500);

  // Under mu_.
  void armValve(std::chrono::milliseconds d) {
    if (valveArmed_) return;
    valveArmed_ = true;
    Loop& loop = LoopPool::shared().bulk();
    loop.post([this, &loop, d] {
      if (!valveTimer_) valveTimer_ = LoopTimer::create(loop);
      valveTimer_->after(d, [this](bool fired) {
        if (fired) valveCheck();
      });
    });
  }

  // On the valve's loop.
  void valveCheck() {
    std::lock_guard lk(mu_);
    valveArmed_ = false;
    if ((work_.empty() && background_.empty()) || !idle_.empty()) return;
    auto oldest = Clock::time_point::max();
    if (!work_.empty()) oldest = work_.front().queued;
    if (!background_.empty()) oldest = std::min(oldest, background_.front().queued);
    auto due = std::max(oldest, lastDone_) + kStuck;
    auto now = Clock::now();
    if (now >= due && starting_ == 0 && threads_ < ceiling_) {
      start();
      due = now + kStuck;
    }
    armValve(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(due - now, Clock::duration(0))) +
             std::chrono::milliseconds(1));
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

  const size_t keep_, ceiling_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::deque<Work> work_;
  std::deque<Work> background_;  // taken when no other work waits
  std::vector<Idle*> idle_;      // most recently idle last
  size_t threads_ = 0;
  size_t starting_ = 0;           // started, not yet taking work
  Clock::time_point lastDone_{};  // when a worker last finished a piece of work
  bool valveArmed_ = false;
  std::shared_ptr<LoopTimer> valveTimer_;  // the valve loop's thread only
};

}  // namespace

size_t WorkerPool::sharedSize() {
  // Handlers that wait for a peer give their worker back (the loops wait
  // for them), so what is left is processor and disk work: a few workers
  // keep up with a burst, and more would only hold threads an idle host
  // does not need.
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

WorkerPool& WorkerPool::shared() {
  // Workers that may still run at exit use it: never destroyed.
  static Pool* pool = [] {
    auto* p = new Pool(sharedSize(), 256, std::chrono::seconds(5));
    p->startKept();
    return p;
  }();
  return *pool;
}

WorkerPool& WorkerPool::create(size_t ceiling) {
  ceiling = std::max<size_t>(1, ceiling);
  auto* p = new Pool(1, ceiling, std::chrono::seconds(5));
  p->startKept();
  return *p;
}

}  // namespace net
