#pragma once
// Learning which Hermes conversation a session's console runs when the
// screen never showed its id: the Hermes session list, read in the
// background, one run per session at a time.
#include <chrono>
#include <memory>
#include <string>

namespace session {
class Session;
}

namespace runs {

// How long a caller waits for a discovery's answer.
inline constexpr std::chrono::milliseconds kHermesDiscoverWait{2000};
// The session's recorded Hermes id, else the answer of a discovery that
// comes within `wait` ("" when it does not, when none may start, or when it
// finds nothing). A discovery that outlives the wait still records what it
// finds. After one that found nothing, none starts for 45 s.
std::string hermesDiscoverSessionID(const std::shared_ptr<session::Session>& s,
                                    std::chrono::milliseconds wait = kHermesDiscoverWait);

}  // namespace runs
