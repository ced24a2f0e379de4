// The notifier wired into a real session manager: names and providers come
// from the sessions, typed input resolves attention, the run ledger's close
// line carries the approval count, and a session's life gives exactly one
// lifecycle end.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "capture_server.hpp"
#include "notify/notifier.hpp"
#include "session/hooks.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/env.hpp"
#include "util/eventually.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

using namespace notify;
using namespace std::chrono_literals;

TEST(SessionWiring, NotifierAndSessionsTogether) {
  std::string dir = ::testing::TempDir() + "notify-wiring-" + std::to_string(::getpid());
  ASSERT_TRUE(util::ensureDir(dir));
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  env::ScopedOverride state("XDG_STATE_HOME", dir + "/state");
  env::ScopedOverride home("HOME", dir);
  env::ScopedOverride on("SKARVEL_ENABLED", "1");
  env::ScopedOverride url("SKARVEL_API_URL", srv.url());

  NotifierConfig cfg;
  cfg.startExpiry = false;
  notifier n(std::move(cfg));
  auto saved = session::sessionHooks();
  installSessionHooks(n);
  {
    auto m = session::NewManager();
    connectManager(n, *m);
    auto created = m->Create("bash", "  Build   box ", dir, "", 80, 24);
    ASSERT_TRUE(created) << created.error();
    auto s = *created;

    auto info = n.emitTagged(s->ID, "info", "started", "", "", "", 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->SessionName, "Build box");
    EXPECT_EQ(info->Provider, m->providerFor(s->ID));
    Event a;
    a.Session = s->ID;
    a.Tool = "Bash";
    n.emitApprovalEvent(a, 0s);

    // Typing resolves the open attention events; the approval stays.
    s->Write("exit\r");
    EXPECT_TRUE(n.eventByID(info->ID)->Resolved);
    EXPECT_TRUE(n.hasPendingApproval(s->ID));

    ASSERT_TRUE(eventually([&] { return s->Closed(); }));
    m->Remove(s->ID);

    auto reqs = srv.waitFor(2);
    std::this_thread::sleep_for(300ms);
    reqs = srv.requests();
    int starts = 0, ends = 0;
    for (const auto& r : reqs) {
      auto v = util::jsonDecodeFirst(r.body);
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["session_id"], s->ID);
      EXPECT_EQ((*v)["workspace"], dir);
      if ((*v)["event"] == "session_start") ++starts;
      if ((*v)["event"] == "session_end") ++ends;
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);

    // One close line, written when the console exited, with the count.
    auto ledger = util::readFile(dir + "/state/tarvik/run_ledger.jsonl");
    ASSERT_TRUE(ledger) << ledger.error();
    int closes = 0;
    for (const auto& line : util::split(*ledger, "\n")) {
      if (line.empty()) continue;
      auto v = util::jsonDecodeFirst(line);
      ASSERT_TRUE(v);
      if ((*v)["event"] != "close") continue;
      ++closes;
      EXPECT_EQ((*v)["outcome"], "exited");
      EXPECT_EQ((*v)["approval_count_window"], 1);
      EXPECT_EQ((*v)["session_id"], s->ID);
    }
    EXPECT_EQ(closes, 1);
  }
  // The manager is gone: the callbacks answer empty text.
  EXPECT_EQ(n.displayName("s1"), "");
  session::sessionHooks() = saved;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
