// The cockpit document: attention state per session from its open events,
// the closed override, global events, and the CLI state's context and effort.
#include <gtest/gtest.h>

#include "hook_test_support.hpp"
#include "notify/cockpit.hpp"
#include "util/clock.hpp"
#include "util/timefmt.hpp"

using namespace notify;
using namespace std::chrono_literals;

namespace {

// Each test starts with its own notifier and session manager under a fake clock. SetUp runs after
// the members are built, so the clock is in place before the notifier exists.
class Cockpit : public ::testing::Test {
 protected:
  void SetUp() override {
    NotifierConfig cfg;
    cfg.startExpiry = false;
    cfg.replyCooldown = 0s;
    n = std::make_unique<notifier>(std::move(cfg));
    m = session::NewManager();
  }
  json doc(const CLIStateMap& cli = {}) { return json::parse(util::jsonEncode(cockpitDocument(*n, *m, cli))); }
  // An id that is not in the document gives a null row. Equality checks on it then fail, but a
  // check that a key is absent passes, so pair such a check with one on a value.
  json row(const json& d, const std::string& id) {
    for (const auto& r : d["sessions"])
      if (r["id"] == id) return r;
    return json();
  }

  // useClock refers to clock, so clock comes first; n and m come last and are destroyed while the
  // fake clock is still in place.
  util::FakeClock clock;
  util::ScopedClock useClock{clock};
  std::unique_ptr<notifier> n;
  session::ManagerPtr m;
};

TEST_F(Cockpit, EmptyDocument) {
  EXPECT_EQ(util::jsonEncode(cockpitDocument(*n, *m, {})), R"({"global":null,"sessions":[]})");
}

TEST_F(Cockpit, ApprovalThenReply) {
  auto s = hooktest::addSession(*m, "s1", "bash", "claude", "Fix bug");
  hooktest::feed(*s, "hello\r\n");
  // Nothing moves the fake clock after the output is fed, so last_activity can be compared
  // exactly.
  const std::string printedAt = util::rfc3339(util::now());
  Event a;
  a.Session = "s1";
  a.Tool = "Bash";
  n->emitApprovalEvent(a, 60s);
  ASSERT_TRUE(n->emitReply("s1", "pc", "Fix bug", "Fix bug: all done"));
  // With an empty session and s1 only as parent, this event lands in global and leaves the row's
  // approvals at two.
  n->emitTagged("", "info", "sub-agent", "running", "s1", "helper", 1);

  json d = doc({{"s1", cliState{37, "medium", ""}}});
  json r = row(d, "s1");
  // The later reply sets just_done and last_summary, but the open approval decides the state and
  // is the only one counted as pending.
  EXPECT_EQ(r["state"], "waiting_approval");
  EXPECT_EQ(r["pending_approvals"], 1);
  EXPECT_EQ(r["just_done"], true);
  EXPECT_EQ(r["last_summary"], "Fix bug: all done");
  ASSERT_EQ(r["approvals"].size(), 2u);
  EXPECT_EQ(r["approvals"][0]["type"], "approval");
  EXPECT_EQ(r["approvals"][1]["type"], "reply");
  EXPECT_EQ(r["last_activity"], printedAt);
  EXPECT_EQ(r["context_pct"], 37);
  EXPECT_EQ(r["effort"], "medium");
  EXPECT_FALSE(r.contains("finished_at"));
  ASSERT_EQ(d["global"].size(), 1u);
  EXPECT_EQ(d["global"][0]["parent"], "s1");

  // Keys in the row's order.
  std::string enc = util::jsonEncode(cockpitDocument(*n, *m, {}));
  // Lookups by key would pass in any order, so the raw text is matched, up to the first value that
  // is a time.
  EXPECT_NE(enc.find(R"({"id":"s1","shell":"bash","title":"Fix bug","state":"waiting_approval","closed":false,)"
                     R"("archived":false,"pending_approvals":1,"last_activity":)"),
            std::string::npos)
      << enc;
}

TEST_F(Cockpit, ClosedSessionAndQuietSession) {
  sesstest::IdleConsole console;
  auto closed = hooktest::addSession(*m, "s1", "bash", "claude", "", 80, 24, console.pty);
  hooktest::addSession(*m, "s2", "zsh");
  auto done = n->emitTagged("s1", "done", "finished", "", "", "", 0);
  ASSERT_TRUE(done);
  ASSERT_TRUE(closed->markPTYExited(console.pty));
  json d = doc();
  json r = row(d, "s1");
  EXPECT_EQ(r["state"], "closed");
  // The done event still supplies finished_at and last_summary, but closing overrides just_done.
  EXPECT_EQ(r["just_done"], false);
  EXPECT_EQ(r["closed"], true);
  EXPECT_EQ(r["archived"], true);
  EXPECT_EQ(r["finished_at"], done->Created);
  EXPECT_EQ(r["last_summary"], "finished");

  json q = row(d, "s2");
  EXPECT_EQ(q["state"], "idle");
  EXPECT_EQ(q["pending_approvals"], 0);
  // Keys without a value are left out, not written as null, while pending_approvals is written
  // even at 0.
  for (const char* k : {"last_activity", "approvals", "last_summary", "finished_at", "context_pct", "effort"})
    EXPECT_FALSE(q.contains(k)) << k;
}

TEST_F(Cockpit, EventStateAndCodexEffort) {
  auto s = hooktest::addSession(*m, "s1", "bash", "openai");
  s->record().update([&](session::RunInfo& rec) { rec.effort = "xhigh"; });
  n->emitTagged("s1", "status", "working", "running", "", "", 0);
  json r = row(doc(), "s1");
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["just_done"], false);
  EXPECT_EQ(r["effort"], "xhigh");  // the session's own effort for a Codex run
}

}  // namespace
