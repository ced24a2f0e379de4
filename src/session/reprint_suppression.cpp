#include "session/reprint_suppression.hpp"

#include <condition_variable>
#include <mutex>

#include "term/screen_capture.hpp"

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

void ReprintSuppression::keepAlive(int64_t nowNs) {
  if (suppress_.load() && reprintYoungEnough(nowNs, armAt_.load())) {
    deadline_.store(nowNs + ns(kReprintDeadline));
    quietAt_.store(nowNs);
  }
}

void ReprintSuppression::arm(int64_t nowNs, term::Emulator& emu) {
  deadline_.store(nowNs + ns(kReprintDeadline));
  quietAt_.store(nowNs);
  if (suppress_.load()) return;
  {
    std::lock_guard lk(savedMu_);
    saved_ = term::saveScrollback(&emu);
    haveSaved_ = true;
  }
  armAt_.store(nowNs);
  bool expected = false;
  if (suppress_.compare_exchange_strong(expected, true)) signalReprintWake();
}

bool ReprintSuppression::settling(int64_t nowNs) const {
  return reprintStillSettling(nowNs, deadline_.load(), quietAt_.load());
}

std::optional<term::sbSnapshot> ReprintSuppression::takeSaved() {
  std::optional<term::sbSnapshot> out;
  std::lock_guard lk(savedMu_);
  if (haveSaved_) out.emplace(std::move(saved_));
  saved_.clear();
  haveSaved_ = false;
  return out;
}

void ReprintSuppression::disarm() {
  armAt_.store(0);
  suppress_.store(false);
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
