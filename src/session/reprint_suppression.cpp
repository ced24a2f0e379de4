#include "session/reprint_suppression.hpp"

#include <condition_variable>
#include <mutex>

namespace session {

namespace {
struct Wake {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t count = 0;
};
Wake& wake() {
  static Wake w;
  return w;
}
constexpr int64_t ns(std::chrono::nanoseconds d) { return d.count(); }
}  // namespace

bool reprintStillSettling(int64_t nowNs, int64_t deadlineNs, int64_t quietAtNs) {
  return nowNs < deadlineNs && nowNs - quietAtNs < ns(kReprintQuiet);
}

bool reprintYoungEnough(int64_t nowNs, int64_t armAtNs) {
  return armAtNs == 0 || nowNs - armAtNs < ns(kReprintKeepAliveAge);
}

void signalReprintWake() {
  auto& w = wake();
  {
    std::lock_guard lk(w.mu);
    w.count++;
  }
  w.cv.notify_all();
}

uint64_t reprintWakeCount() {
  auto& w = wake();
  std::lock_guard lk(w.mu);
  return w.count;
}

bool waitReprintWake(uint64_t& seen, std::chrono::milliseconds timeout, std::stop_token st) {
  auto& w = wake();
  std::unique_lock lk(w.mu);
  bool woke = w.cv.wait_for(lk, st, timeout, [&] { return w.count != seen; });
  if (!woke) return false;
  seen = w.count;
  return true;
}

bool sleepUnlessStopped(std::chrono::milliseconds d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace session
