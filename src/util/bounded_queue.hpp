#pragma once
// A bounded queue for session output, control frames, subscribers and
// workers: non-blocking put, drop-oldest put, take with a timeout, and a
// close that wakes every reader. A reader on an event loop, which must not
// wait in take(), installs a notifier instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace util {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Adds `v` unless the queue is full or closed; `depth` (when given) gets
  // the number of entries it then holds.
  bool tryPut(T v, size_t* depth = nullptr) { return put(std::move(v), depth, false); }
  // Adds `v` even past the bound, unless the queue is closed: for a producer
  // that then waits until the reader has caught up.
  bool putPastBound(T v) { return put(std::move(v), nullptr, true); }

  // Adds `v`, dropping the oldest entry when full. Returns false when closed.
  bool putDropOldest(T v, bool* dropped = nullptr) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      bool d = false;
      if (q_.size() >= cap_ && !q_.empty()) {
        q_.pop_front();
        d = true;
      }
      if (dropped) *dropped = d;
      q_.push_back(std::move(v));
      if (notify_) notify_();
    }
    cv_.notify_one();
    return true;
  }

  // Waits up to `timeout` for an entry. nullopt on timeout, or when closed
  // and drained.
  template <class Rep, class Period>
  std::optional<T> take(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }

  // Waits until an entry arrives or the queue closes.
  std::optional<T> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }

  std::optional<T> tryTake() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Takes entries from the front, in order, for as long as `take(entry)`
  // accepts them (it may move from the entry it accepts). `take` runs under
  // the queue's lock: it must not touch the queue. What is left and whether
  // the queue is closed come back, seen in the same hold of the lock.
  struct Left {
    size_t size;
    bool closed;
  };
  template <class F>
  Left takeWhile(F&& take) {
    std::lock_guard lk(mu_);
    while (!q_.empty() && take(q_.front())) q_.pop_front();
    return {q_.size(), closed_};
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      closedView_.store(true, std::memory_order_release);
      if (notify_) notify_();
    }
    cv_.notify_all();
  }

  // Called after every put and on close, with the queue's lock held: it must
  // be quick and must not use the queue (it posts a wake-up to the reader's
  // loop). Clearing it (an empty function) waits for a running call.
  void setNotify(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    notify_ = std::move(fn);
  }

  // Without the lock: an event loop's pump asks it before every frame.
  bool closed() const { return closedView_.load(std::memory_order_acquire); }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  bool put(T v, size_t* depth, bool pastBound) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || (!pastBound && q_.size() >= cap_)) return false;
      q_.push_back(std::move(v));
      if (depth) *depth = q_.size();
      if (notify_) notify_();
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  std::atomic<bool> closedView_{false};  // closed_, for closed()
  std::function<void()> notify_;
};

}  // namespace util
