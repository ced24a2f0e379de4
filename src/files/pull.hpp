#pragma once
// Device-to-device pulls: this PC fetches a file from a peer agent with a
// grant the client obtained there, in the background, with retries that
// resume by byte range. The routes are in files/handlers.hpp.
#include <chrono>

#include "net/http.hpp"

namespace files {

inline constexpr int kPullMaxRunning = 32;
inline constexpr int kPullAttempts = 5;

struct PullTiming {
  std::chrono::milliseconds idle{std::chrono::seconds(60)};      // no byte for this long fails an attempt
  std::chrono::milliseconds attempt{std::chrono::minutes(30)};   // one attempt at most
  std::chrono::milliseconds pauseUnit{std::chrono::seconds(2)};  // pause before retry n: n times this
  // A finished job stays listed this long, until a later pull starts.
  std::chrono::milliseconds keepFinished{std::chrono::hours(1)};
};

// "/api/files/pull" with other waits than the route's (PullTiming{}).
void handleFilesPullWith(net::ResponseWriter& w, net::Request& r, const PullTiming& timing);

// Tests: the table emptied.
void resetPullsForTest();

}  // namespace files
