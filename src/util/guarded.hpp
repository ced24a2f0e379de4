#pragma once
// A value reachable only through its lock: lock() (or tryLock()) returns a
// handle that holds the lock for as long as it lives and through which the
// value is reached. Code that needs the lock held takes the handle, so the
// requirement shows in its signature instead of in its name or a comment.
// The mutex type is a parameter, so a lock with a rank in an order (the
// session's RankedMutex) works as well as std::mutex.
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  // The lock held, and the value it guards.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class Guarded;
    Locked(std::unique_lock<Mutex> lk, T* value) : lk_(std::move(lk)), value_(value) {}
    std::unique_lock<Mutex> lk_;
    T* value_;
  };

  // The mutex is made from `args` (a rank, for instance); the value is
  // default-constructed.
  template <class... MutexArgs>
  explicit Guarded(MutexArgs&&... args) : mu_(std::forward<MutexArgs>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(std::unique_lock<Mutex>(mu_), &value_); }
  // The handle only when the lock was free; never waits.
  std::optional<Locked> tryLock() {
    std::unique_lock<Mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Locked(std::move(lk), &value_);
  }

 private:
  Mutex mu_;
  T value_;
};

}  // namespace util
