#pragma once
// Background tasks of the catalogs (refreshes, sign-in checks): detached
// threads that never let an exception escape, counted so tests can wait for
// them to finish.
#include <chrono>
#include <functional>

namespace harness {

// Runs `task` on its own thread; false when no thread could be started.
bool startBackground(std::function<void()> task);
// Waits until no task started here is running, at most `limit`; true when
// none is.
bool waitBackgroundIdleForTest(std::chrono::milliseconds limit);

}  // namespace harness
