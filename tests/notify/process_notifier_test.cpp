// The process's own notifier and the session hooks that reach it.
#include <gtest/gtest.h>

#include "notify/notifier.hpp"
#include "session/hooks.hpp"

namespace {

// The hooks are in place before the notifier is made (ctest runs each test in
// a process of its own, where nothing has made it yet), so a session that
// writes while the notifier is first made reads hooks nobody is assigning.
TEST(ProcessNotifier, SessionHooksAreInPlaceBeforeItIsMadeAndReachItOnceItIs) {
  auto& h = session::sessionHooks();
  ASSERT_TRUE(h.resolveAttention);
  ASSERT_TRUE(h.emitLifecycle);
  ASSERT_TRUE(h.approvalCount);
  EXPECT_EQ(h.approvalCount("pn-1"), 0);
  h.resolveAttention("pn-1");

  auto& n = notify::processNotifier();
  auto info = n.emitTagged("pn-1", "info", "started", "", "", "", 0);
  ASSERT_TRUE(info);
  EXPECT_FALSE(n.eventByID(info->ID)->Resolved);
  h.resolveAttention("pn-1");
  EXPECT_TRUE(n.eventByID(info->ID)->Resolved);
}

}  // namespace
