// The environment names a client may pass to a new session: names a POSIX
// child would execute code from are refused like the reserved ones.
#include <gtest/gtest.h>

#include "session/session.hpp"

TEST(SessionEnvKeys, InjectionNamesAreRefused) {
  for (const char* k : {"BASH_ENV", "ENV", "PROMPT_COMMAND", "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "GCONV_PATH",
                        "PS4", "SHELLOPTS", "BASHOPTS", " LD_AUDIT ", "PATH", "HOME"})
    EXPECT_FALSE(session::sessionEnvKeyAllowed(k)) << k;
  for (const char* k : {"MY_VAR", "ENV_NAME", "PS1", "BASH_ENV2", "EDITOR"})
    EXPECT_TRUE(session::sessionEnvKeyAllowed(k)) << k;

  auto env = session::sessionEnv("s1", {{"BASH_ENV", "/tmp/x"}, {"LD_AUDIT", "/tmp/y.so"}, {"OK_ONE", "1"}});
  for (const auto& line : env) {
    EXPECT_FALSE(line.starts_with("BASH_ENV=")) << line;
    EXPECT_FALSE(line.starts_with("LD_AUDIT=")) << line;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "OK_ONE=1"), env.end());
}
