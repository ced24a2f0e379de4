// Identity setters and the child environment of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "session/session.hpp"
#include "session_test_support.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

using namespace session;

TEST(SessionIdentity, CutsAtCharacterBoundaries) {
  auto s = sesstest::bareSession();
  // A three-byte character at bytes 80..82 (counted from 1): keep 79 bytes.
  std::string model = std::string(79, 'm') + "\xe2\x82\xac" + std::string(18, 'x');
  // The model is 100 bytes long, and the cut falls inside the three-byte character, so all of that
  // character goes rather than leaving a broken sequence. The role is stored without its
  // surrounding spaces.
  s->setIdentity("", model, " chat ", "run-1");
  EXPECT_EQ(s->record().get().model, std::string(79, 'm'));
  EXPECT_EQ(s->record().get().role, "chat");
  EXPECT_EQ(s->record().get().parentRunId, "run-1");
  // A model of spaces alone counts as empty.
  s->setIdentity("", "   ", "", "");
  EXPECT_EQ(s->record().get().model, std::string(79, 'm'));  // empty leaves the field alone
  // A display name is normalised to its identifier form.
  s->setIdentity("Claude Code", "", "", "");
  EXPECT_EQ(s->record().get().harnessId, "claude-code");

  s->record().setTaskPrompt(std::string(9000, 'p'));
  EXPECT_EQ(s->record().get().taskPrompt.size(), 8192u);
  // A blank prompt does not replace the stored one, so the size is still that of the cut prompt
  // before it.
  s->record().setTaskPrompt(" \t\n ");
  EXPECT_EQ(s->record().get().taskPrompt.size(), 8192u);
  // A prompt whose byte 8192 is inside a character keeps whole characters.
  std::string wide = std::string(8190, 'a') + "\xf0\x9f\x98\x80" + "tail";
  // The four-byte character takes bytes 8191 to 8194, so the limit of 8192 would keep half of it;
  // the cut moves back to 8190.
  s->record().setTaskPrompt(wide);
  EXPECT_EQ(s->record().get().taskPrompt, std::string(8190, 'a'));
  EXPECT_TRUE(util::validUTF8(s->record().get().taskPrompt));
}

TEST(SessionEnv, OrderAndFilter) {
  // One marker has a value, one is set but empty and two are unset. Only the one with a value gets
  // a blanking line, which is why the fixed settings follow directly at index 2.
  env::ScopedOverride sub("CLAUDE_CODE_SUBAGENT", "1");
  env::ScopedOverride entry("CLAUDE_CODE_ENTRYPOINT", "");
  env::ScopedOverride child("CLAUDE_CODE_CHILD_SESSION", std::nullopt);
  env::ScopedOverride codex("CODEX_CHILD_SESSION", std::nullopt);
  env::ScopedOverride path("PATH", "/usr/bin:/bin");
  env::ScopedOverride appdata("APPDATA", std::nullopt);
  env::ScopedOverride local("LOCALAPPDATA", std::nullopt);
  // Besides the three entries that pass, each one breaks a rule: a reserved name, a lower-case
  // name, a value of 5000 bytes, a NUL inside the value, an empty value, a leading digit.
  std::map<std::string, std::string> extra = {
      {"FOO", "1"},
      {"PATH", "x"},
      {"lower", "y"},
      {"BIG", std::string(5000, 'b')},
      {"NULS", std::string("a\0b", 3)},
      {"EMPTY", ""},
      {" PADDED ", "v"},
      {"LD_PRELOAD", "evil"},
      {"1ABC", "z"},
      {"OK_2", "fine"},
  };
  auto got = sessionEnv("s7", extra);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "QZ_SESSION=s7");
  EXPECT_EQ(got[1], "CLAUDE_CODE_SUBAGENT=");
  EXPECT_EQ(got[2], "CLAUDE_CODE_FORCE_SESSION_PERSISTENCE=1");
  EXPECT_EQ(got[3], "CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN=1");
  auto has = [&](const std::string& e) { return std::find(got.begin(), got.end(), e) != got.end(); };
  EXPECT_FALSE(has("CLAUDE_CODE_ENTRYPOINT="));
  std::string exe = util::executablePath();
  EXPECT_TRUE(has("QUORVEL_AGENT_EXE=" + exe));
  // The program's own folder goes after the inherited entries, so those are searched first.
  EXPECT_TRUE(has("PATH=/usr/bin:/bin:" + util::dirName(exe)));
  // The extras come last: only the allowed ones, keys trimmed.
  auto pathAt = std::find_if(got.begin(), got.end(), [](auto& e) { return e.starts_with("PATH="); });
  // Relies on PATH being the last line before the extras; a fixed line added after it would be
  // taken for an extra here.
  std::vector<std::string> extras(pathAt + 1, got.end());
  std::vector<std::string> want = {"FOO=1", "OK_2=fine", "PADDED=v"};
  // Sorted because the order among the extras is not part of what is checked.
  std::sort(extras.begin(), extras.end());
  EXPECT_EQ(extras, want);

  // The rule on names alone: spaces around a key are ignored, the first character must be an
  // upper-case letter, and well-formed names such as HOME are still refused.
  struct K {
    const char* key;
    bool ok;
  } keys[] = {{"FOO", true},         {" FOO ", true}, {"F", true},     {"foo", false},
              {"_FOO", false},       {"9A", false},   {"A-B", false},  {"HOME", false},
              {"QZ_SESSION", false}, {"", false},     {"Path", false}, {"DYLD_LIBRARY_PATH", false}};
  for (const auto& k : keys) EXPECT_EQ(sessionEnvKeyAllowed(k.key), k.ok) << k.key;
  // Pins the size of the reserved list, so adding or removing a name has to be matched here.
  EXPECT_EQ(reservedSessionEnvKeys().size(), 23u);
}

// Joining an empty PATH with a colon would leave an empty element, which POSIX lookup reads as the
// current folder.
TEST(SessionEnv, EmptyPathAddsNoCurrentFolder) {
  env::ScopedOverride path("PATH", "");
  env::ScopedOverride appdata("APPDATA", std::nullopt);
  env::ScopedOverride local("LOCALAPPDATA", std::nullopt);
  auto got = sessionEnv("s1", {});
  auto it = std::find_if(got.begin(), got.end(), [](auto& e) { return e.starts_with("PATH="); });
  ASSERT_NE(it, got.end());
  EXPECT_EQ(*it, "PATH=" + util::dirName(util::executablePath()));
}

// Hooks in a session post to the process that hosts it, reached on loopback
// even when it listens on a wildcard address; a user's own hook address wins.
TEST(SessionEnv, HooksReachTheHostingProcess) {
  struct Case {
    const char* listen;
    std::optional<std::string> userUrl;
    const char* want;  // "" = no line
  } cases[] = {
      {"127.0.0.1:8088", std::nullopt, "QUORVEL_BETA_HOOK_URL=http://127.0.0.1:8088"},
      {"0.0.0.0:9001", std::nullopt, "QUORVEL_BETA_HOOK_URL=http://127.0.0.1:9001"},
      {"[::]:9002", std::nullopt, "QUORVEL_BETA_HOOK_URL=http://[::1]:9002"},
      {"127.0.0.1:8088", std::string("http://127.0.0.1:7000"), ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    env::ScopedOverride user("QUORVEL_BETA_HOOK_URL", c.userUrl);
    // The base is kept between calls, so every case sets its own before building the environment.
    setHookBase(c.listen);
    std::vector<std::string> lines;
    // Collects all matching lines rather than the first, so a duplicate would fail the comparison
    // too.
    for (const auto& e : sessionEnv("s1", {}))
      if (e.starts_with("QUORVEL_BETA_HOOK_URL=")) lines.push_back(e);
    std::vector<std::string> want;
    if (*c.want) want.push_back(c.want);
    EXPECT_EQ(lines, want) << c.listen;
  }
  // Clears the shared base so that later tests in this process do not inherit the last case's
  // address.
  setHookBase("");
}
