#pragma once
// Console input helpers: bounded console writes, and the separated Enter of
// AI harnesses: after a prompt's text, the Enter is sent as a write of its
// own once the harness has had time to take the text (quiet for a moment, not
// too soon, never later than a hard limit). Shells get the Enter at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace platform {
class Pty;
}

namespace session {

inline constexpr std::chrono::milliseconds kEnterPoll{60};
inline constexpr std::chrono::milliseconds kEnterQuiet{140};
inline constexpr std::chrono::milliseconds kEnterEarliest{450};
inline constexpr std::chrono::milliseconds kEnterEarliestLong{850};
inline constexpr std::chrono::milliseconds kEnterHardLimit{2500};
// Texts longer than this wait the longer earliest time.
inline constexpr size_t kLongSubmitBytes = 1024;

// The wait runs on the steady clock: a step of the system time must neither
// send the Enter early nor hold the submit (and its lock) for the step.
struct EnterWaitPlan {
  util::SteadyTime earliest;
  util::SteadyTime hardLimit;
};

EnterWaitPlan planSeparatedEnter(util::SteadyTime start, size_t textBytes);

// One poll of the wait: true when the Enter may go now. lastOutput is the
// session's last output time (the zero time point when none).
bool separatedEnterDue(const EnterWaitPlan& plan, util::SteadyTime now, util::SteadyTime lastOutput);

// The whole wait: polls every kEnterPoll through `sleep`, reading the last
// output time through `lastOutput`, with the time from util::steadyNow().
void waitSeparatedEnter(size_t textBytes, const std::function<util::SteadyTime()>& lastOutput,
                        const std::function<void(std::chrono::milliseconds)>& sleep);

// Whether a provider name is an AI harness that needs the separated Enter
// (false for an empty name and for the shells).
bool providerNeedsSeparatedEnter(std::string_view provider);

// Every console write is bounded so a request, a submit worker or an attach
// pump never hangs on a child that stopped reading.
inline constexpr std::chrono::seconds kPTYWriteLimit{3};
// After a stuck console was replaced, the same bytes are written once more
// after this pause.
inline constexpr std::chrono::milliseconds kRewriteDelay{900};

// Writes all bytes to the console, waiting at most `limit`; past it the error
// "pty write timeout after 3s" (the limit as a duration). The write itself
// goes on until the console takes it or is closed.
util::Status writePTYBounded(const std::shared_ptr<platform::Pty>& console, std::string_view bytes,
                             std::chrono::milliseconds limit);

// Input that holds a CR or LF commits a turn.
bool inputCommitsTurn(std::string_view bytes);

// One accepted client submit, waiting for the session's submit worker.
struct SubmitJob {
  std::string id;
  std::string text;
  util::WallTime claimedAt;
};

// Runs just before the Enter with the Enter time; false withholds the Enter
// (what was to take it is gone).
using BeforeEnter = std::function<bool(util::WallTime)>;

}  // namespace session
