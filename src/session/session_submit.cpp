/*
 * Types text into a session's console and, where the running program needs it, holds the Enter
 * back until the console's output has gone quiet. Submits with an id are checked and queued under
 * the state lock, then a detached worker types them one by one and broadcasts how each ended.
 * submitMu_ keeps the worker's jobs and typeSteps from mixing their keystrokes. The state lock is
 * taken only for short reads and broadcasts and is not held across the wait before Enter.
 */
#include "session/session_submit.hpp"

#include <array>
#include <thread>

#include "harness/run_text.hpp"
#include "platform/pty.hpp"
#include "session/control_frames.hpp"
#include "session/session.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace session {

// Text longer than kLongSubmitBytes gets the later earliest time. The hard limit counts from the
// same start whatever the size.
EnterWaitPlan planSeparatedEnter(util::SteadyTime start, size_t textBytes) {
  return EnterWaitPlan{start + (textBytes > kLongSubmitBytes ? kEnterEarliestLong : kEnterEarliest),
                       start + kEnterHardLimit};
}

// The hard limit is tested first, so it wins over both the earliest time and ongoing output. A
// default lastOutput means no output was seen and counts as quiet.
bool separatedEnterDue(const EnterWaitPlan& plan, util::SteadyTime now, util::SteadyTime lastOutput) {
  if (now > plan.hardLimit) return true;
  if (now < plan.earliest) return false;
  return lastOutput == util::SteadyTime{} || now - lastOutput >= kEnterQuiet;
}

// Sleeps before the first check, so even a short text waits at least one poll.
void waitSeparatedEnter(size_t textBytes, const std::function<util::SteadyTime()>& lastOutput,
                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  EnterWaitPlan plan = planSeparatedEnter(util::steadyNow(), textBytes);
  for (;;) {
    sleep(kEnterPoll);
    util::SteadyTime now = util::steadyNow();
    if (now > plan.hardLimit) return;
    // Skips lastOutput() while its answer could not matter; the caller's version takes the session
    // lock.
    if (now < plan.earliest) continue;
    if (separatedEnterDue(plan, now, lastOutput())) return;
  }
}

// Exact, case-sensitive match: "bash" gives false, while an unlisted name such as "bash5" gives
// true. An empty provider counts as a shell.
bool providerNeedsSeparatedEnter(std::string_view provider) {
  static constexpr std::array<std::string_view, 8> kShells = {"cmd",  "wsl",  "zsh",   "bash",
                                                              "fish", "pwsh", "shell", "powershell"};
  if (provider.empty()) return false;
  for (auto s : kShells)
    if (provider == s) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Submits.

bool Session::needsSeparatedEnter() {
  const RunInfo rec = record_.get();
  // A recorded provider wins; the run text, title and shell are searched only when there is none.
  std::string provider =
      rec.provider.empty() ? harness::providerFromText(rec.run + " " + rec.title + " " + Shell) : rec.provider;
  return providerNeedsSeparatedEnter(provider);
}

// False means the text or the Enter was not written, or beforeEnter refused. Empty text with enter
// set sends the Enter at once, without the quiet wait.
bool Session::writeSubmitRaw(const std::string& text, bool enter, const BeforeEnter& beforeEnter) {
  if (!text.empty() && !Write(text)) {
    // The text reached no console: an Enter alone would submit whatever the
    // harness of a new console holds, so none is sent.
    return false;
  }
  if (!enter) return true;
  if (!text.empty() && needsSeparatedEnter()) {
    waitSeparatedEnter(
        text.size(),
        [this] {
          PtyPtr console;
          util::SteadyTime last;
          {
            // Both values are copied in one hold of the lock, and the console is asked for its
            // unread bytes after it is released.
            auto st = state_.lock();
            console = st->console.current();
            last = st->out.lastOutputSteady();
          }
          // Output the console holds unread is output now: a reader that a
          // loaded machine holds back must not make a printing harness look
          // quiet.
          if (console && console->unreadBytes() > 0) return util::steadyNow();
          return last;
        },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  }
  // Called after the wait, so the time it is given is that of the Enter and not of the text.
  if (beforeEnter && !beforeEnter(wallNow())) return false;
  return Write("\r");
}

// The result stays 0 when no Enter was reached, so only delivered tells success from failure.
int64_t Session::writeSubmitTimed(const std::string& text, bool enter, const std::string& submitId,
                                  util::WallTime submittedAt, bool* delivered) {
  if (harness::isCodexExitRequest(text)) watch_.stopCodexGuard();
  int64_t ms = 0;
  bool ok = writeSubmitRaw(text, enter, [&](util::WallTime enterAt) {
    // The sample starts before the Enter is written, so output the Enter causes finds it already
    // running.
    ms = startLatencySample(submitId, submittedAt, enterAt);
    return true;
  });
  if (delivered) *delivered = ok;
  return ms;
}

void Session::WriteSubmit(const std::string& text, bool enter) {
  util::WallTime now = wallNow();
  std::string id = util::sprintf("auto-%lld", (long long)util::unixNanos(now));
  (void)writeSubmitTimed(text, enter, id, now);
}

// Claims the id without queueing any text, unlike submitTransaction.
std::string Session::claimSubmit(const std::string& id, util::WallTime now) {
  if (!validSubmitID(id)) return std::string(kSubmitInvalid);
  auto st = state_.lock();
  if (!st->console.open()) return std::string(kSubmitNotLive);
  return submits_.claim(id, now);
}

std::string Session::submitTransaction(const std::string& id, const std::string& text) {
  util::WallTime now = wallNow();
  std::string status;
  bool start = false;
  if (!validSubmitID(id)) {
    status = kSubmitInvalid;
  } else {
    // The open check and the queueing share one hold of the lock, so the console cannot be dropped
    // between them.
    auto st = state_.lock();
    if (!st->console.open()) {
      status = kSubmitNotLive;
    } else {
      SubmitQueue::Queued q = submits_.claimAndQueue(id, text, now);
      status = std::move(q.status);
      start = q.startWorker;
    }
  }
  // Accepted means queued, not typed. When start is false no thread is made here, and the queued
  // job is left to the worker already running. The captured pointer keeps the session alive until
  // its worker ends.
  if (status == kSubmitAccepted) {
    // One worker per session types the accepted submits in claim order.
    if (start)
      std::thread(util::guarded("submit worker", [self = shared_from_this()] { self->runSubmitWorker(); })).detach();
    return status;
  }
  // The text is not typed again; the ack is repeated with the stored time, for a client that
  // missed the first.
  if (status == kSubmitDuplicateSent) {
    const int64_t ms = submits_.dispatchMillis(id);
    broadcastControlReliable(submitAckSentFrame(id, ms));
    return std::string(kSubmitDuplicate);
  }
  if (status == kSubmitDuplicatePending) return std::string(kSubmitDuplicate);
  return status;
}

void Session::runSubmitWorker() {
  for (;;) {
    std::optional<SubmitJob> next = submits_.next();
    if (!next) return;
    const SubmitJob job = std::move(*next);
    int64_t ms = 0;
    bool delivered = false;
    {
      // Taken per job and held through the wait before Enter, so typeSteps can run between two
      // jobs but not inside one.
      std::lock_guard slk(submitMu_);
      if (seams_.submitting) seams_.submitting();
      ms = writeSubmitTimed(job.text, true, job.id, job.claimedAt, &delivered);
    }
    finishSubmit(job, ms, delivered);
  }
}

void Session::finishSubmit(const SubmitJob& job, int64_t ms, bool delivered) {
  if (delivered) {
    // Marked before the ack goes out, so a repeat sent in answer to it is already seen as sent.
    submits_.markSent(job.id, ms);
    broadcastControlReliable(submitAckSentFrame(job.id, ms));
    return;
  }
  // Nothing reached a console: the client is told the session is not live,
  // and the id is forgotten so a retry once it is live again is typed.
  submits_.forget(job.id);
  broadcastControlReliable(submitAckFrame(job.id, kSubmitNotLive));
}

// ---------------------------------------------------------------------------
// Latency samples.

int64_t Session::startLatencySample(const std::string& submitId, util::WallTime submittedAt, util::WallTime enterAt) {
  // The frame goes out under the session lock, in order with the turn
  // frames.
  auto st = state_.lock();
  SubmitQueue::Started s = submits_.startLatency(submitId, submittedAt, enterAt);
  st->out.broadcastControl(s.frame);
  return s.submitToEnterMs;
}

// The caller already holds the state lock and passes it in. No frame goes out when the queue
// returns none.
void Session::captureLatencyFirstOutput(const StateLock& st, util::WallTime now) {
  if (auto frame = submits_.latencyFirstOutput(now)) st->out.broadcastControl(*frame);
}

void Session::settleLatency(const StateLock& st, std::string_view state, util::WallTime now) {
  if (auto frame = submits_.settleLatency(state, now)) st->out.broadcastControl(*frame);
}

// The gap falls only between steps: three steps 100 ms apart sleep 200 ms in all. submitMu_ is
// held throughout, so queued submits wait until the last step is written.
void Session::typeSteps(const std::vector<std::string>& steps, std::chrono::milliseconds gap) {
  std::lock_guard typing(submitMu_);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    Write(steps[i]);
  }
}

}  // namespace session
