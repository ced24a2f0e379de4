#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "notify/zumble_bridge.hpp"

TEST(ZumbleBridge, RefusesWithStatus2) {
  EXPECT_EQ(notify::runZumbleBridge({}), 2);
  // Through the real binary, with arguments: the refusal on standard error
  // and nothing on standard output.
  std::string cmd = std::string("'") + AGENT_BIN + "' zumble-bridge --any thing 2>&1 >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) err.append(buf, n);
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(err, "Zumble is available only in Tarvik Dev\n");
}
