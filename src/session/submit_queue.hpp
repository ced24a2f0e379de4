#pragma once
// The submits of one session: the claim table that makes client submits
// idempotent, the accepted submits waiting for the session's submit worker,
// and the latency sample of the latest submit. It owns a leaf lock: every
// operation takes it briefly and calls nothing outside; the control frames
// it returns are sent by the session.
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "session/latency.hpp"
#include "session/lock_order.hpp"
#include "session/session_submit.hpp"
#include "session/submit_claims.hpp"
#include "util/clock.hpp"

namespace session {

class SubmitQueue {
 public:
  SubmitQueue() = default;
  SubmitQueue(const SubmitQueue&) = delete;
  SubmitQueue& operator=(const SubmitQueue&) = delete;

  // Claims a valid id: "accepted", "duplicate_sent" or "duplicate_pending".
  std::string claim(const std::string& id, util::WallTime now);
  // Claims the id and, when accepted, queues its text in the same step, so
  // the worker types accepted submits in exactly their claim order.
  // startWorker: no worker was running, the caller starts one.
  struct Queued {
    std::string status;
    bool startWorker = false;
  };
  Queued claimAndQueue(const std::string& id, std::string text, util::WallTime now);
  // The next queued submit; none when the queue is empty, and then the
  // worker counts as stopped.
  std::optional<SubmitJob> next();
  void markSent(const std::string& id, int64_t dispatchMillis);
  void forget(const std::string& id);
  int64_t dispatchMillis(const std::string& id) const;
  bool contains(const std::string& id) const;
  size_t size() const;

  // Latency: each change that moved the sample returns its control frame.
  struct Started {
    int64_t submitToEnterMs = 0;
    std::string frame;
  };
  Started startLatency(const std::string& submitId, util::WallTime submittedAt, util::WallTime enterAt);
  std::optional<std::string> latencyFirstOutput(util::WallTime now);
  std::optional<std::string> settleLatency(std::string_view state, util::WallTime now);
  std::string latencyFrame() const;
  // The latest sample, none before the first.
  std::optional<SessionLatency> latestLatency() const;
  // A copy of the latency fields (tests).
  LatencyBook latencyBook() const;

 private:
  mutable RankedMutex mu_{LockRank::submits};
  SubmitClaims claims_;
  std::deque<SubmitJob> jobs_;
  bool workerRunning_ = false;
  LatencyBook latency_;
  // A sample waits for the first output after its Enter: every chunk of
  // output asks this before it takes the lock.
  std::atomic<bool> awaitingOutput_{false};
};

}  // namespace session
