/*
 * Keeps small pieces of session state behind one mutex, so each check and the change that depends
 * on it happen in one step. A Hermes discovery runs as a claim: begin marks it busy, and finish or
 * cancel must follow, or no later one can start. Codex watchers hold the number they were given
 * and compare it with the latest counter; a higher number retires them without any signal.
 */
#include "session/harness_watch.hpp"

#include <mutex>

#include "util/strings.hpp"

namespace session {

namespace {
// The screen shows the id early; later output is not searched.
constexpr int64_t kHermesScanBytes = 32768;
}  // namespace

std::string HarnessWatch::hermesSessionId() const {
  std::lock_guard lk(mu_);
  return hermesId_;
}

void HarnessWatch::setHermesSessionId(std::string id) {
  std::lock_guard lk(mu_);
  hermesId_ = std::move(id);
}

// The budget is checked before the bytes are added, so the chunk that crosses the limit is still
// searched whole: with 32000 counted, a chunk of 4000 returns true and leaves 36000, and the next
// call returns false.
bool HarnessWatch::takeHermesScan(size_t bytes) {
  std::lock_guard lk(mu_);
  if (!hermesId_.empty() || hermesScanBytes_ >= kHermesScanBytes) return false;
  hermesScanBytes_ += int64_t(bytes);
  return true;
}

void HarnessWatch::resetHermes() {
  std::lock_guard lk(mu_);
  hermesId_.clear();
  hermesScanBytes_ = 0;
}

HarnessWatch::DiscoveryStart HarnessWatch::beginHermesDiscovery(bool consoleBorn, util::WallTime now,
                                                                std::chrono::nanoseconds pauseAfterMiss) {
  std::lock_guard lk(mu_);
  DiscoveryStart d;
  d.recorded = std::string(util::trimSpace(hermesId_));
  if (!d.recorded.empty()) return d;
  if (!consoleBorn || discoverBusy_) return d;
  // The zero time means no miss is on record. With a pause of 30 s and a miss at 100 s, a call at
  // 120 s is refused and one at 130 s starts.
  if (discoverMissAt_ != util::WallTime{} && now - discoverMissAt_ < pauseAfterMiss) return d;
  discoverBusy_ = true;
  d.start = true;
  return d;
}

std::string HarnessWatch::finishHermesDiscovery(const std::string& found, util::WallTime now) {
  std::lock_guard lk(mu_);
  discoverBusy_ = false;
  if (found.empty()) {
    discoverMissAt_ = now;
    return "";
  }
  // Blank text counts as no id, the same test begin uses.
  if (util::trimSpace(hermesId_).empty()) hermesId_ = found;
  discoverMissAt_ = {};
  return std::string(util::trimSpace(hermesId_));
}

void HarnessWatch::cancelHermesDiscovery() {
  std::lock_guard lk(mu_);
  discoverBusy_ = false;
}

bool HarnessWatch::hermesDiscoveryBusy() const {
  std::lock_guard lk(mu_);
  return discoverBusy_;
}

util::WallTime HarnessWatch::hermesDiscoveryMissAt() const {
  std::lock_guard lk(mu_);
  return discoverMissAt_;
}

uint64_t HarnessWatch::newCodexCapture() {
  std::lock_guard lk(mu_);
  return ++codexCaptureSeq_;
}

bool HarnessWatch::codexCaptureCurrent(uint64_t generation) const {
  std::lock_guard lk(mu_);
  return codexCaptureSeq_ == generation;
}

uint64_t HarnessWatch::newCodexGuard() {
  std::lock_guard lk(mu_);
  // A stop aimed at the previous guard must not end the new one; the old guard stays retired
  // because its number no longer matches.
  codexGuardStop_ = false;
  return ++codexGuardSeq_;
}

bool HarnessWatch::codexGuardCurrent(uint64_t generation) const {
  std::lock_guard lk(mu_);
  return generation == codexGuardSeq_ && !codexGuardStop_;
}

void HarnessWatch::stopCodexGuard() {
  std::lock_guard lk(mu_);
  codexGuardStop_ = true;
}

uint64_t HarnessWatch::codexGuardGeneration() const {
  std::lock_guard lk(mu_);
  return codexGuardSeq_;
}

bool HarnessWatch::codexGuardStopped() const {
  std::lock_guard lk(mu_);
  return codexGuardStop_;
}

}  // namespace session
