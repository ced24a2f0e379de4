/*
 * Puts one mutex around the claim table, the job queue and the latency sample of a session. An
 * accepted submit enters through claimAndQueue, is taken out by the worker through next, and is
 * then reported back with markSent or forget. The latency calls change the sample and build its
 * frame under the same lock, so a frame matches the change that produced it.
 */
#include "session/submit_queue.hpp"

#include <mutex>

namespace session {

std::string SubmitQueue::claim(const std::string& id, util::WallTime now) {
  std::lock_guard lk(mu_);
  return std::string(claims_.claim(id, now));
}

SubmitQueue::Queued SubmitQueue::claimAndQueue(const std::string& id, std::string text, util::WallTime now) {
  std::lock_guard lk(mu_);
  Queued q;
  q.status = claims_.claim(id, now);
  if (q.status != kSubmitAccepted) return q;
  jobs_.push_back(SubmitJob{id, std::move(text), now});
  // Only the call that flips the flag reports startWorker, so later submits join the running
  // worker's queue.
  if (!workerRunning_) {
    workerRunning_ = true;
    q.startWorker = true;
  }
  return q;
}

std::optional<SubmitJob> SubmitQueue::next() {
  std::lock_guard lk(mu_);
  // Finding the queue empty and clearing the flag happen under one lock: a submit is either seen
  // here or arrives afterwards and asks for a new worker.
  if (jobs_.empty()) {
    workerRunning_ = false;
    return std::nullopt;
  }
  SubmitJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void SubmitQueue::markSent(const std::string& id, int64_t dispatchMillis) {
  std::lock_guard lk(mu_);
  claims_.markSent(id, dispatchMillis);
}

void SubmitQueue::forget(const std::string& id) {
  std::lock_guard lk(mu_);
  claims_.forget(id);
}

int64_t SubmitQueue::dispatchMillis(const std::string& id) const {
  std::lock_guard lk(mu_);
  return claims_.dispatchMillis(id);
}

bool SubmitQueue::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return claims_.contains(id);
}

size_t SubmitQueue::size() const {
  std::lock_guard lk(mu_);
  return claims_.size();
}

SubmitQueue::Started SubmitQueue::startLatency(const std::string& submitId, util::WallTime submittedAt,
                                               util::WallTime enterAt) {
  std::lock_guard lk(mu_);
  Started s;
  s.submitToEnterMs = latency_.start(submitId, submittedAt, enterAt);
  s.frame = session::latencyFrame(latency_.last);
  awaitingOutput_.store(true, std::memory_order_release);
  return s;
}

std::optional<std::string> SubmitQueue::latencyFirstOutput(util::WallTime now) {
  // Output with no sample waiting leaves here without touching the mutex.
  if (!awaitingOutput_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(mu_);
  // Taken or not, nothing captures a first output again until the next
  // sample starts.
  awaitingOutput_.store(false, std::memory_order_relaxed);
  if (!latency_.captureFirstOutput(now)) return std::nullopt;
  return session::latencyFrame(latency_.last);
}

std::optional<std::string> SubmitQueue::settleLatency(std::string_view state, util::WallTime now) {
  std::lock_guard lk(mu_);
  if (!latency_.settle(state, now)) return std::nullopt;
  return session::latencyFrame(latency_.last);
}

std::string SubmitQueue::latencyFrame() const {
  std::lock_guard lk(mu_);
  return session::latencyFrame(latency_.last);
}

std::optional<SessionLatency> SubmitQueue::latestLatency() const {
  std::lock_guard lk(mu_);
  // A revision of 0 means no sample has been recorded yet.
  if (latency_.rev == 0) return std::nullopt;
  return latency_.last;
}

LatencyBook SubmitQueue::latencyBook() const {
  std::lock_guard lk(mu_);
  return latency_;
}

}  // namespace session
