#include "net/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/thread_guard.hpp"

namespace net {
namespace {

class Pool : public WorkerPool {
 public:
  Pool(size_t keep, size_t ceiling, std::chrono::milliseconds idleExit)
      : keep_(keep), ceiling_(ceiling), idleExit_(idleExit) {}

  void submit(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    work_.push_back(std::move(fn));
    if (idle_ > work_.size() - 1) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= ceiling_) return;  // waits for a worker to come free
    ++threads_;
    lk.unlock();
    try {
      std::thread(util::guarded("worker", [this] { run(); })).detach();
    } catch (const std::exception&) {
      lk.lock();
      --threads_;
    }
  }

  size_t threads() const override {
    std::lock_guard lk(mu_);
    return threads_;
  }
  size_t ceiling() const override { return ceiling_; }
  size_t queued() const override {
    std::lock_guard lk(mu_);
    return work_.size();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (work_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, idleExit_, [&] { return !work_.empty(); });
        --idle_;
        if (!woke && threads_ > keep_) {
          --threads_;
          return;
        }
        continue;
      }
      auto fn = std::move(work_.front());
      work_.pop_front();
      lk.unlock();
      // What a piece of work throws ends that piece only.
      util::guarded("worker", [&] { fn(); })();
      fn = nullptr;  // its captures go before the next wait
      lk.lock();
    }
  }

  const size_t keep_, ceiling_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t threads_ = 0, idle_ = 0;
};

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Workers that may still run at exit use it: never destroyed.
  static Pool* pool = [] {
    size_t cores = std::max(2u, std::thread::hardware_concurrency());
    return new Pool(std::max<size_t>(4, cores), 256, std::chrono::seconds(30));
  }();
  return *pool;
}

}  // namespace net
