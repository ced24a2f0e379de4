// The keys run actions may type.
#include <gtest/gtest.h>

#include "runs/action_keys.hpp"

namespace runs {
namespace {

TEST(ActionKeys, ApprovalKeys) {
  EXPECT_EQ(approvalKeyBytes("", false), "\r");
  EXPECT_EQ(approvalKeyBytes("", true), "n\r");
  EXPECT_EQ(approvalKeyBytes("y", true), "y");
  for (const char* k : {"\r", "\n", "\x1b", " ", "Y", "N", "1", "9", "y\r", "n\r"})
    EXPECT_EQ(approvalKeyBytes(k, false), k);
  for (const char* k : {"0", "yes", "\x03", "a", "n\n"}) EXPECT_FALSE(approvalKeyBytes(k, false)) << k;
}

// No key: the answer each harness's prompt takes where it has its own
// (Codex declines with Esc; an "n" would not answer it).
TEST(ActionKeys, EachHarnessAnswersWithItsOwnKeys) {
  struct Case {
    const char* harness;
    const char* approve;
    const char* deny;
  } cases[] = {{"codex", "y", "\x1b"}, {"claude-code", "\r", "n\r"}, {"grok", "\r", "n\r"}};
  for (const auto& c : cases) {
    EXPECT_EQ(approvalKeyBytes("", false, c.harness), c.approve) << c.harness;
    EXPECT_EQ(approvalKeyBytes("", true, c.harness), c.deny) << c.harness;
    EXPECT_EQ(approvalKeyBytes("2", true, c.harness), "2") << c.harness;  // a key given is the key typed
  }
  EXPECT_FALSE(approvalKeyBytes("yes", false, "codex"));
}

TEST(ActionKeys, NamedKeys) {
  EXPECT_EQ(*sendKeysBytes("Up UP, enter"), "\x1b[A\x1b[A\r");
  EXPECT_EQ(*sendKeysBytes("c-c,tab esc space left right down cr"), "\x03\t\x1b \x1b[D\x1b[C\x1b[B\r");
  auto bad = sendKeysBytes("up F5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "key token not allowed: f5");
  auto none = sendKeysBytes(" , ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "keys required");
}

}  // namespace
}  // namespace runs
