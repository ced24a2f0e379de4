#pragma once
// The screen watchers: for harnesses that do not report through hooks, the
// session host infers attention from the terminals themselves.
//  - the idle watcher raises one "done" per stretch of silent output
//    (only when QZ_IDLE_SECONDS is set);
//  - the reply watcher, once a second, raises a "reply" when an AI harness
//    wrote an answer and went quiet, and a "question" when an interactive
//    prompt appears on a screen;
//  - the turn-state watcher, every 750 ms, catches up the runtime state and
//    settles running turns to "waiting", "done" or "idle".
// Each pass takes the session list, then each session's lock in turn, and
// emits only after that lock is released (the notifier's emitters take the
// manager and session locks themselves).
#include <chrono>
#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace session {
class Manager;
class Session;
}  // namespace session

namespace notify {

class notifier;

// The reply watcher's settings, read from the environment when it starts.
struct replySettings {
  bool replyOff = false;          // QZ_REPLY_OFF == "1"
  bool questionOff = false;       // QZ_QUESTION_OFF == "1"
  int64_t minBytes = 200;         // QZ_REPLY_MIN_BYTES
  std::chrono::seconds quiet{3};  // QZ_REPLY_QUIET_SECONDS
  int64_t maxPerInput = 1;        // QZ_REPLY_MAX_PER_INPUT; 0 = no limit
};
replySettings replySettingsFromEnv();

// QZ_IDLE_SECONDS as a positive count of seconds; 0 when unset or invalid
// (no idle watcher).
int64_t idleSecondsFromEnv();
// The idle watcher's period: max(2 s, N/3 s).
std::chrono::nanoseconds idleWatcherPeriod(int64_t idleSeconds);

// Whether the session runs something that answers like an AI harness (not
// a plain shell).
bool heuristicReplyEligible(session::Session* s);

struct watchCheck {
  bool ok = false;
  std::string text;  // output tail (reply) or screen text (question)
  std::string name;  // title trimmed, else the id
};

// The reply rule, under the session lock; on success the turn becomes
// "done" and the reply counters advance.
watchCheck replyCheck(session::Session& s, util::SteadyTime now, const replySettings& cfg);
// The rising edge of an interactive prompt on the screen, under the lock.
watchCheck questionCheck(session::Session& s, util::SteadyTime now);

// The caller holds s.mu.
bool agentBusyOnScreenLocked(session::Session& s);
// A Hermes session for the notification texts: harness id "hermes", or a
// provider that contains "hermes" in any letter case.
bool hermesSessionLocked(const session::Session& s);
void settleRunningTurnGatedLocked(session::Session& s, util::SteadyTime now);
void settleRunningTurnWithLocked(session::Session& s, util::SteadyTime now, bool wait, bool busy);
// The last 4096 bytes of the ring, starting after the first line feed when
// the ring holds more (the caller holds s.mu).
std::string outputTailLocked(const session::Session& s);

// The output-tail excerpt of a session (the Hermes screen excerpt for a
// Hermes session with a screen). Takes the session lock itself.
std::string tailExcerpt(session::Session& s, size_t maxChars);

// One pass each.
void replyScan(notifier& n, session::Manager& m, util::SteadyTime now, const replySettings& cfg,
               const std::string& host);
void questionScanSessions(notifier& n, session::Manager& m, util::SteadyTime now, const std::string& host, bool gated);
void idlePass(notifier& n, session::Manager& m, util::SteadyTime now, std::chrono::seconds idle);
// Times are steady (intervals); the runtime catch-up reads the wall clock.
void turnStatePass(session::Manager& m, util::SteadyTime now);

// Starts the three watchers on the manager's watcher threads (stopped with
// the manager).
void startScreenWatchers(notifier& n, session::Manager& m);

}  // namespace notify
