/*
 * Runs a table of exit codes through session::classifyExit and compares the reason and detail
 * texts: zero is clean, a positive code is a crash quoting that code, and a negated signal number
 * is a crash described by signal.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "session/revive.hpp"

TEST(ExitClassify, Table) {
  struct Case {
    int code;
    const char* reason;
    const char* detail;
  } cases[] = {
      {0, "clean", "exited"},
      {1, "crash", "exited with code 1"},
      {3, "crash", "exited with code 3"},
      {-SIGSEGV, "crash", "crashed (access violation)"},
      {-SIGBUS, "crash", "crashed (access violation)"},
      {-SIGKILL, "crash", "killed by signal 9 (SIGKILL)"},
      {-SIGINT, "crash", "killed by signal 2 (SIGINT)"},
  };
  for (const auto& c : cases) {
    auto e = session::classifyExit(c.code);
    EXPECT_EQ(e.reason, c.reason) << c.code;
    EXPECT_EQ(e.detail, c.detail) << c.code;
  }
}
