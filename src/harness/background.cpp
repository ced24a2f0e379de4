/*
 * Runs each task on a detached thread and keeps the number still running under one mutex. The
 * count drops when the task ends or when its thread cannot be started, and each drop wakes
 * waitBackgroundIdleForTest, which waits for zero.
 */
#include "harness/background.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace harness {
namespace {

struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Count& count() {
  static auto& c = *new Count;  // never destroyed: background workers may outlive exit
  return c;
}

}  // namespace

bool startBackground(std::function<void()> task) {
  auto& c = count();
  {
    std::lock_guard lk(c.mu);
    // Counted before the thread exists, so a wait that begins right after this call cannot see
    // zero while the task has yet to start.
    ++c.running;
  }
  try {
    std::thread(util::guarded("harness background task", [task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) { util::logf("harness: background task: %s", e.what()); } catch (...) {
        util::logf("harness: background task failed");
      }
      auto& c = count();
      std::lock_guard lk(c.mu);
      --c.running;
      c.cv.notify_all();
    })).detach();
    return true;
  } catch (const std::exception&) {
    std::lock_guard lk(c.mu);
    --c.running;
    c.cv.notify_all();
    return false;
  }
}

bool waitBackgroundIdleForTest(std::chrono::milliseconds limit) {
  auto& c = count();
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, limit, [&] { return c.running == 0; });
}

}  // namespace harness
