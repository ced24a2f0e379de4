#pragma once
// Task seeding of an agent run: type the launch line, wait until the harness
// is ready (or stuck at a start-up screen), select the effort, submit the
// task. The outcome is the session's task seed state and turn state.
#include <chrono>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace net {
class LoopPool;
}

namespace runs {

// The start-up screen the text shows ("workspace_trust", ...), "" when none.
std::string agentStartupGate(std::string_view screenText);

struct ReadyAnswer {
  bool ready = false;
  std::string reason;
};

// The reason a run stops at when the harness its launch line started is
// gone before the task could be typed (it crashed, found no login, no
// network): the task then stays untyped.
inline constexpr const char* kHarnessExited = "harness_exited";
// The harness never showed its ready signal within the readiness deadline:
// the task stays untyped rather than answering whatever the screen asks.
inline constexpr const char* kReadyTimeout = "ready_timeout";
// The task was typed and its Enter pressed, but the harness showed no sign
// of taking it (the text still in its input box, nothing under way).
inline constexpr const char* kSubmitUnconfirmed = "submit_unconfirmed";

// Whether the program a launch line started still runs in the console: a
// live process below the console's shell, or the shell replaced by one.
// Taken before the launch line is typed.
class HarnessWatch {
 public:
  explicit HarnessWatch(session::Session& s);
  bool running() const;

 private:
  pid_t shell_ = -1;
  std::string shellExe_;
};

// The seeding of a run is a chain of short steps on the worker pool, with
// the waits between them timed on an event loop: no thread waits for a
// harness to start. The ready wait looks for a ready signal of the
// session's harness (at most 12 s on the process clock, then the run stops
// with kReadyTimeout); a harness without signals waits 2.5 s ("agy") or
// 0.7 s, unless a start-up screen, the session's end or the harness's exit
// comes first.

// The seeding itself, waited for on the calling thread.
void seedAgentRunWithInit(const session::SessionPtr& s, const std::string& launch, const std::string& effortInput,
                          const std::string& seed, const std::string& effort);
// The same without waiting, timed on `loops` (the session manager's).
void startSeeding(net::LoopPool& loops, session::SessionPtr s, std::string launch, std::string effortInput,
                  std::string seed, std::string effort);
// A sign-in run: types the harness's sign-in command and follows it. Once
// that command has ended, the harness's own sign-in check (asked afresh)
// decides: passed, the run is "ready" (kSignedIn); failed, or undecided for
// a minute, it stops as "blocked" (kSignInFailed); a sign-in that never
// ends stops as kSignInTimeout. Nothing is decided while the command runs.
void startSignInSeeding(net::LoopPool& loops, session::SessionPtr s, std::string launch);
inline constexpr const char* kSignedIn = "signed_in";
inline constexpr const char* kSignInFailed = "sign_in_failed";
inline constexpr const char* kSignInTimeout = "sign_in_timeout";
// Waits until no seeding is under way; false when `limit` passed first. A
// seeding ends soon after its session is removed, or when its loops go;
// tests wait here before the session manager (and its loops) goes away.
bool waitSeedersDone(std::chrono::milliseconds limit);

}  // namespace runs
