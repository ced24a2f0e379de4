/*
 * Keeps a copy of the scrollback while a reprint settles, and the clock values that decide when it
 * has. Arming saves the copy, raises the flag and pokes the registered tickers; keep-alives push
 * the times forward, and the copy can be taken once.
 */
#include "session/reprint_suppression.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "term/screen_capture.hpp"

namespace session {

namespace {
struct Wake {
  std::mutex mu;
  std::vector<std::weak_ptr<net::Ticker>> watchers;
};
Wake& wake() {
  // Never destroyed: a resize may come while the process exits.
  static Wake* w = new Wake;
  return *w;
}
constexpr int64_t ns(std::chrono::nanoseconds d) { return d.count(); }
}  // namespace

bool reprintStillSettling(int64_t nowNs, int64_t deadlineNs, int64_t quietAtNs) {
  return nowNs < deadlineNs && nowNs - quietAtNs < ns(kReprintQuiet);
}

bool reprintYoungEnough(int64_t nowNs, int64_t armAtNs) {
  // Zero means no arm time is stamped, which counts as young.
  return armAtNs == 0 || nowNs - armAtNs < ns(kReprintKeepAliveAge);
}

void ReprintSuppression::keepAlive(int64_t nowNs) {
  // Once the arm is too old the times stop moving, so steady output cannot prolong settling
  // forever.
  if (suppress_.load() && reprintYoungEnough(nowNs, armAt_.load())) {
    deadline_.store(nowNs + ns(kReprintDeadline));
    quietAt_.store(nowNs);
  }
}

void ReprintSuppression::arm(int64_t nowNs, term::Emulator& emu) {
  deadline_.store(nowNs + ns(kReprintDeadline));
  quietAt_.store(nowNs);
  // Arming again only extends the times: a second save would overwrite the earlier copy with a
  // scrollback already being reprinted.
  if (suppress_.load()) return;
  {
    std::lock_guard lk(savedMu_);
    saved_ = term::saveScrollback(&emu);
    haveSaved_ = true;
  }
  armAt_.store(nowNs);
  bool expected = false;
  // Raised last, so whoever sees the flag finds the copy and arm time set; of two racing arms, one
  // wakes the watchers.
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
  std::vector<std::shared_ptr<net::Ticker>> live;
  {
    auto& w = wake();
    std::lock_guard lk(w.mu);
    std::erase_if(w.watchers, [](const std::weak_ptr<net::Ticker>& t) { return t.expired(); });
    for (auto& t : w.watchers)
      if (auto p = t.lock()) live.push_back(std::move(p));
  }
  // Poked after the lock is released, with shared pointers keeping the tickers alive.
  for (auto& t : live) t->poke();
}

void watchReprints(const std::shared_ptr<net::Ticker>& watcher) {
  auto& w = wake();
  std::lock_guard lk(w.mu);
  w.watchers.push_back(watcher);
}

}  // namespace session
