#pragma once
// "selftest": an end-to-end check of the session host inside one process.
// It serves the real route table on a private loopback port, creates
// sessions over HTTP, drives them over the attach WebSocket, checks the
// token gate, and checks that a persisted session is restored archived and
// revived by input. One line per test, then a summary.
#include "agent/dispatch.hpp"

namespace agent {

// 0 when all seven tests passed, 1 otherwise (also when the loopback port
// cannot be opened, before any test).
int runSelftest(const Invocation& inv);

}  // namespace agent
