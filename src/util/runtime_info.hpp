#pragma once
// Process-wide values fixed once at start: the version, the start time and
// the texts derived from it, and the boot id. `initRuntimeInfo` is called
// first thing in `main`; every accessor also initialises on first use, so a
// test binary gets the same values without calling it. (Settings read from
// the environment once at start are kept by the areas that use them.)
#include <string>

#include "util/clock.hpp"

namespace util {

inline constexpr const char* kAgentVersion = "0.5.0";

// Fixes the start-up values now (idempotent).
void initRuntimeInfo();

// The wall time at which the process started.
WallTime processStartTime();
// The start time in Unix nanoseconds written in base 36.
const std::string& runtimeEpoch();
// 9 random bytes as unpadded URL-safe base64 (12 characters).
const std::string& bootID();

}  // namespace util
