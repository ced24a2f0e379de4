// Approving: the key table, the refusals in their order, the key typed into
// a live console, the audit entry, and an approval whose key could not be
// written staying open.
#include <thread>

#include "../identity/access_fixture.hpp"
#include "api/events/event_stream_routes.hpp"
#include "notify/notifier.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_start.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using identity_test::AccessFixture;
using identity_test::kOwner;

namespace {

// Checks the key mapping on its own, then calls the approve handler directly with a notifier and a
// session manager that the fixture owns. The session ID is the only link between the two: a
// pending approval lives in the notifier and the console in the manager, so a test can set up
// either without the other. Each handler test prepares that state, sends one or more requests, and
// reads the result from the recorded response, the notifier, the audit log or the session.
TEST(ApproveKeys, Table) {
  struct Case {
    std::string key;
    // No value means the key is refused. Matching is exact: "y\r" is accepted but "Y\r" is not,
    // and "1" and "9" pass while "0" and "12" do not.
    std::optional<std::string> want;
  } cases[] = {
      {"", "\r"},
      {"\r", "\r"},
      {"\n", "\n"},
      {"\x1b", "\x1b"},
      {" ", " "},
      {"y", "y"},
      {"N", "N"},
      {"1", "1"},
      {"9", "9"},
      {"y\r", "y\r"},
      {"n\r", "n\r"},
      {"0", std::nullopt},
      {"yes", std::nullopt},
      {"\t", std::nullopt},
      {"Y\r", std::nullopt},
      {"12", std::nullopt},
      {"\x03", std::nullopt},
      {"a", std::nullopt},
  };
  // Hex keeps control characters such as "\x03" readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(api::approveKeyBytes(c.key), c.want) << util::hexEncode(c.key);
}

class Approve : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // Set before the manager exists, so that whatever it or its shells look up through these
    // variables lands in the test's own directory.
    overrides.emplace_back(std::make_unique<env::ScopedOverride>("HOME", dir.path()));
    overrides.emplace_back(std::make_unique<env::ScopedOverride>("XDG_STATE_HOME", dir.file("state")));
    notify::NotifierConfig cfg;
    cfg.startExpiry = false;
    n = std::make_unique<notify::notifier>(std::move(cfg));
    m = session::NewManager();
  }
  void TearDown() override {
    // Sessions are removed while the manager is still held, and both go before the base fixture is
    // torn down.
    for (auto& s : m->List()) m->Remove(s->ID);
    m.reset();
    AccessFixture::TearDown();
  }
  // The query goes into the target unchanged, so callers must percent-encode special characters
  // themselves.
  net::ResponseRecorder approve(const std::string& query, const std::string& method = "POST") {
    auto r = req(method, "/api/approve?" + query, kOwner);
    net::ResponseRecorder w;
    api::serveApprove(*n, *m, w, r);
    return w;
  }
  // The notifier accepts a session ID the manager has never seen, which the 404 case below relies
  // on.
  void pendingApproval(const std::string& sid) {
    notify::Event a;
    a.Session = sid;
    a.Tool = "Bash";
    n->emitApprovalEvent(a, 60s);
  }

  std::unique_ptr<notify::notifier> n;
  session::ManagerPtr m;
};

TEST_F(Approve, RefusalsInOrder) {
  EXPECT_EQ(approve("id=s1&key=y", "GET").code(), 405);
  // Session s1 has nothing pending either, so a 400 here shows that the key is checked before the
  // approval.
  auto w = approve("id=s1&key=yes");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "key not allowed\n");
  EXPECT_EQ(approve("id=s1&key=0").code(), 400);
  // %09 decodes to a tab, which the key table refuses.
  EXPECT_EQ(approve("id=s1&key=%09").code(), 400);
  // Unknown session, and a session with only a question: 409 before any lookup.
  w = approve("id=s404&key=y");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "no pending approval for session\n");
  n->emitQuestion("s1", "pc", "s1", "Proceed?");
  EXPECT_EQ(approve("id=s1&key=y").code(), 409);
  // An approval for a session the manager does not hold.
  pendingApproval("s9");
  w = approve("id=s9&key=y");
  // The pending approval gets this request past the 409, so the session lookup is what fails.
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "no session\n");
}

TEST_F(Approve, TypesTheKeyResolvesAndAudits) {
  auto created = m->Create("bash", "t", dir.path(), "", 80, 24);
  ASSERT_TRUE(created) << created.error();
  auto s = *created;
  // Polls the whole ring text every 50 ms and gives up with false after 20 s.
  auto ringWait = [&](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(s->ringText())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto prompt = [](const std::string& out) { return out.size() >= 2 && (out.ends_with("$ ") || out.ends_with("# ")); };
  ASSERT_TRUE(ringWait(prompt));
  // Startup output may already contain a "y", so the echo is searched for only from this offset
  // on.
  const size_t before = s->status().ringBytes;
  pendingApproval(s->ID);
  // A second, non-approval event for the same session: answering must resolve it as well, which
  // the loop over the snapshot checks.
  n->emitTagged(s->ID, "info", "other", "", "", "", 0);

  auto w = approve("id=" + s->ID + "&key=y");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"ok\":true,\"session\":\"" + s->ID + "\"}\n");
  EXPECT_FALSE(n->hasPendingApproval(s->ID));
  for (const auto& e : n->snapshot(true)) EXPECT_TRUE(e.Resolved) << e.Type;
  bool audited = false;
  for (const auto& a : auditLog->entries())
    if (a.Action == "approve" && a.Detail == s->ID && a.IP == "203.0.113.7") audited = true;
  EXPECT_TRUE(audited);
  // The shell echoes the typed key.
  EXPECT_TRUE(ringWait([&](const std::string& out) { return out.find('y', before) != std::string::npos; }));
  // Answered already: a second call finds nothing pending.
  EXPECT_EQ(approve("id=" + s->ID + "&key=y").code(), 409);
}

TEST_F(Approve, NoKeyMeansEnter) {
  auto created = m->Create("bash", "t", dir.path(), "", 80, 24);
  ASSERT_TRUE(created) << created.error();
  auto s = *created;
  pendingApproval(s->ID);
  // The missing key parameter counts as an empty key, which the table turns into "\r".
  ASSERT_EQ(approve("id=" + s->ID).code(), 200);
  // A committed Enter starts a turn.
  EXPECT_EQ(s->turnStateSnapshot().first, "running");
}

TEST_F(Approve, KeyNotWrittenKeepsTheApprovalOpen) {
  // A session whose console is gone and cannot be started again.
  m->startConsole = [](const std::vector<std::string>&, const std::string&, int, int,
                       const std::vector<std::string>&) -> util::Result<session::PtyPtr> {
    return util::fail("console refused");
  };
  session::SessionOptions restored = sesstest::archivedStart();
  restored.manager = m;
  auto s = std::make_shared<session::Session>(restored);
  s->ID = "s77";
  s->Shell = "bash";
  // Adopting makes the lookup succeed, so the request fails at the console and not with "no
  // session".
  ASSERT_TRUE(m->adopt(s));
  pendingApproval("s77");
  auto w = approve("id=s77&key=y");
  EXPECT_EQ(w.code(), 409);
  // The status is the same as when nothing is pending; only the body tells the two apart.
  EXPECT_EQ(w.body(), "session not live\n");
  // The approval may be resolved only after the key is written, otherwise a failed write would
  // lose the prompt unanswered.
  EXPECT_TRUE(n->hasPendingApproval("s77"));
}

}  // namespace
