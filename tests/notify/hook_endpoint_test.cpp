// The hook endpoint: decoding, type normalising, turn states, the run
// ledger, transcript paths, approvals and their expiry, sub-agents, and the
// answers' JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hook_test_support.hpp"
#include "notify/hook_endpoint.hpp"
#include "platform/pty.hpp"
#include "session/run_ledger.hpp"
#include "util/clock.hpp"
#include "util/ledger.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

using namespace notify;
using namespace std::chrono_literals;

namespace {

// Calls serveHook directly with a made-up request and a recorder, so no server or socket takes
// part. Each test gets its own notifier without an expiry thread, a manager with the console-less
// session s1, a state folder and a clock that the test moves; answers, turn states and ledger
// lines are then read back.
class HookEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    n = hooktest::quietNotifier();
    m = session::NewManager();
    s = hooktest::addSession(*m, "s1", "bash", "claude", "Build box");
  }

  net::ResponseRecorder post(const std::string& body, const std::string& method = "POST") {
    net::ResponseRecorder w;
    auto r = net::makeRequest(method, "/api/hook", body);
    serveHook(*n, *m, w, r);
    return w;
  }
  json answer(const std::string& body) {
    auto w = post(body);
    // EXPECT, not ASSERT, because googletest's fatal assertions need a function returning void;
    // the body is parsed even after a wrong status.
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body());
  }
  std::vector<json> ledgerLines() {
    std::vector<json> out;
    util::scanLedgerLines(session::runLedgerPath(), [&](std::string_view line) { out.push_back(json::parse(line)); });
    return out;
  }

  hooktest::Scratch dir;
  // Declared after dir, whose path it uses. Members are destroyed in reverse order, so the
  // environment is restored before the folder is deleted.
  env::ScopedOverride state{"XDG_STATE_HOME", dir.path + "/state"};
  util::FakeClock clock;
  // Installed before SetUp builds the notifier and removed after the notifier is gone, so the
  // notifier works on the fake clock for its whole life.
  util::ScopedClock useClock{clock};
  std::unique_ptr<notifier> n;
  session::ManagerPtr m;
  session::SessionPtr s;
};

// For a status event the state decides: completed becomes done; failed, timed_out and error become
// error; running leaves it a status. Letter case and the spaces around the type are ignored, and
// question, reply or an empty type becomes info.
TEST(HookTypes, Normalising) {
  struct Case {
    const char *type, *state, *want;
  } cases[] = {
      {"status", "completed", "done"},  {" Status ", "DONE", "done"}, {"status", "failed", "error"},
      {"status", "timed_out", "error"}, {"status", "error", "error"}, {"status", "running", "status"},
      {"APPROVAL", "", "approval"},     {"meta", "x", "meta"},        {"done", "", "done"},
      {"question", "", "info"},         {"reply", "", "info"},        {"", "", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHookEventType(c.type, c.state), c.want) << c.type << "/" << c.state;
}

TEST(HookDecode, LenientKeysAndStrictTypes) {
  // Keys match in any letter case, the unknown extra is skipped, and text after the first JSON
  // value is not looked at.
  auto h = decodeHookRequest(R"({"SESSION":"s1","TTL":60,"Type":"done","extra":[1]} trailing)");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Session, "s1");
  EXPECT_EQ(h->TTL, 60);
  EXPECT_EQ(h->Type, "done");
  EXPECT_TRUE(decodeHookRequest(""));
  EXPECT_TRUE(decodeHookRequest("null"));
  // A quoted number is not converted: it refuses the whole request, which serveHook answers with
  // 400.
  EXPECT_FALSE(decodeHookRequest(R"({"ttl":"60"})"));
  EXPECT_FALSE(decodeHookRequest(R"({"summary":5})"));
  EXPECT_FALSE(decodeHookRequest("[1,2]"));
  EXPECT_FALSE(decodeHookRequest("{bad"));
}

TEST_F(HookEndpoint, RefusedRequests) {
  EXPECT_EQ(post("", "GET").code(), 405);
  EXPECT_EQ(post(R"({"ttl":"x"})").code(), 400);
  auto w = post(R"({"session":"s99","type":"done"})");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "no such session\n");
  // The cap is checked while reading: nothing of an oversized body is used.
  std::string huge = R"({"summary":")" + std::string(kHookBodyCap, 'x') + R"("})";
  // The JSON around the x's takes 14 bytes, so this body is kHookBodyCap + 14 bytes long.
  EXPECT_EQ(post(huge).code(), 400);
  // Just under the cap is fine.
  std::string fits = R"({"summary":")" + std::string(kHookBodyCap - 20, 'x') + R"("})";
  // Here the body is kHookBodyCap - 20 + 14 bytes, six below the cap.
  EXPECT_EQ(post(fits).code(), 200);
  ASSERT_EQ(n->list().size(), 1u);  // only the one that fit
}

TEST_F(HookEndpoint, StatusCompletedIsADoneEventWithTurnAndLedgerLine) {
  // These two lines come back below joined by one space, both in the event's summary and in the
  // ledger's excerpt.
  hooktest::feed(*s, "compiling\r\nall 12 tests passed\r\n");
  json e = answer(R"({"session":"s1","type":"status","state":"completed","summary":"Turn complete"})");
  EXPECT_EQ(e["type"], "done");
  EXPECT_EQ(e["session"], "s1");
  EXPECT_FALSE(e.contains("session_name"));  // no name callback in this test
  // "Turn complete" is replaced by the session's last output lines.
  EXPECT_EQ(e["summary"], "compiling all 12 tests passed");
  EXPECT_EQ(hooktest::turnOf(*s), "done");
  EXPECT_TRUE(n->isHookManaged("s1"));
  auto lines = ledgerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "done");
  EXPECT_EQ(lines[0]["outcome"], "done");
  EXPECT_EQ(lines[0]["session_id"], "s1");
  EXPECT_EQ(lines[0]["summary_excerpt"], "compiling all 12 tests passed");
}

TEST_F(HookEndpoint, SummaryRules) {
  // Nothing printed: "Turn complete" stays.
  json e = answer(R"({"session":"s1","type":"done","summary":"Turn complete"})");
  EXPECT_EQ(e["summary"], "Turn complete");
  // An error with its own summary keeps it, and does not mark the turn done.
  e = answer(R"({"session":"s1","type":"error","summary":"quota exceeded"})");
  EXPECT_EQ(e["summary"], "quota exceeded");
  EXPECT_EQ(hooktest::turnOf(*s), "error");
  // The summary is cut to 400 bytes on a character boundary.
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "\xC3\xA9";  // 600 bytes of é
  // No session is named, so the cut applies to global events too. 400 bytes are exactly 200 of the
  // two-byte characters.
  e = answer(R"({"type":"info","summary":")" + longText + R"("})");
  EXPECT_EQ(e["summary"].get<std::string>().size(), 400u);
  EXPECT_TRUE(util::validUTF8(e["summary"].get<std::string>()));
  // A Hermes notice is no summary for a Hermes session (its provider in any
  // letter case); with nothing on screen the summary becomes empty. Other
  // sessions keep the text.
  hooktest::addSession(*m, "s2", "bash", "Hermes", "Agent");
  EXPECT_EQ(answer(R"({"session":"s2","type":"done","summary":"Hermes restored"})")["summary"], "");
  EXPECT_EQ(answer(R"({"session":"s1","type":"error","summary":"Hermes restored"})")["summary"], "Hermes restored");
}

TEST_F(HookEndpoint, QuestionAndReplyHooksAreInfoAndStatusMovesTheTurn) {
  // A hook cannot raise a question or reply event through this endpoint; both are recorded as
  // info.
  EXPECT_EQ(answer(R"({"session":"s1","type":"question"})")["type"], "info");
  EXPECT_EQ(answer(R"({"session":"s1","type":"reply"})")["type"], "info");
  answer(R"({"session":"s1","type":"status","state":"running"})");
  EXPECT_EQ(hooktest::turnOf(*s), "running");
  answer(R"({"session":"s1","type":"status","state":"waiting_approval"})");
  EXPECT_EQ(hooktest::turnOf(*s), "waiting");
  answer(R"({"session":"s1","type":"status","state":"idle"})");
  // idle is not a state the turn follows, so the waiting set just before stays.
  EXPECT_EQ(hooktest::turnOf(*s), "waiting");
  EXPECT_TRUE(ledgerLines().empty());
}

TEST_F(HookEndpoint, MetaStoresOnlyRealTranscriptFiles) {
  std::string file = dir.path + "/transcript.jsonl";
  ASSERT_TRUE(util::writeFileAtomic(file, "{}\n"));
  std::string link = dir.path + "/latest.jsonl";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string dirLink = dir.path + "/dirlink";
  ASSERT_EQ(::symlink(dir.path.c_str(), dirLink.c_str()), 0);

  auto stored = [&] { return s->record().get().transcriptPath; };
  auto meta = [&](const std::string& path) {
    return answer(R"({"session":"s1","type":"meta","transcript_path":)" + util::jsonQuote(path) + "}");
  };
  // The spaces and the newline around the path are trimmed before the link is resolved. A meta
  // event only updates the session: the checks below find no recorded event and no turn change.
  EXPECT_EQ(meta("  " + link + "\n"), (json{{"ok", true}}));
  EXPECT_EQ(stored(), file);  // links resolved
  EXPECT_TRUE(n->isHookManaged("s1"));
  EXPECT_TRUE(n->list().empty());
  EXPECT_EQ(hooktest::turnOf(*s), "");

  // A missing file, a folder, a link to a folder, a device and an empty path: none leads to a
  // regular file, so the path stored above must survive each of them.
  for (std::string bad : {dir.path + "/missing.jsonl", dir.path, dirLink, std::string("/dev/null"), std::string("")}) {
    meta(bad);
    EXPECT_EQ(stored(), file) << bad;
  }
  // A refused parent still keeps the mark and the path of the session.
  ASSERT_TRUE(util::writeFileAtomic(dir.path + "/t2", "x"));
  auto w = post(R"({"session":"s1","parent":"s404","transcript_path":)" + util::jsonQuote(dir.path + "/t2") + "}");
  // The session's part is handled before the parent is refused, so a 404 does not mean that
  // nothing was changed.
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "no such parent session\n");
  EXPECT_EQ(stored(), dir.path + "/t2");
}

TEST_F(HookEndpoint, DoneRightAfterAReplyAnswersNull) {
  // The reply opens a window in which a done of the same session is swallowed; 5 s later there is
  // no event to return, so the answer's JSON is null.
  ASSERT_TRUE(n->emitReply("s1", "pc", "Build box", "Build box: done"));
  clock.advance(5s);
  auto w = post(R"({"session":"s1","type":"done"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "null\n");
  // The turn state still follows the hook.
  EXPECT_EQ(hooktest::turnOf(*s), "done");
}

TEST_F(HookEndpoint, ApprovalExpiry) {
  // One open approval per session: three sessions.
  hooktest::addSession(*m, "s2", "bash", "claude");
  hooktest::addSession(*m, "s3", "bash", "claude");
  const int64_t t0 = util::unixSeconds(util::now());
  json a60 = answer(
      R"({"session":"s1","type":"approval","tool":"Bash","arg_preview":"rm -rf build","risk":"high","ttl":60,"summary":"not carried"})");
  json a0 = answer(R"({"session":"s2","type":"approval","tool":"Edit","ttl":0})");
  json noTool = answer(R"({"session":"s3","type":"approval","summary":"Claude needs permission"})");
  EXPECT_EQ(hooktest::turnOf(*s), "waiting");
  EXPECT_EQ(a60["state"], "waiting_approval");
  EXPECT_EQ(a60["tool"], "Bash");
  EXPECT_EQ(a60["arg_preview"], "rm -rf build");
  EXPECT_EQ(a60["risk"], "high");
  // When a tool is named, the tool and its argument describe the request and the summary is
  // dropped.
  EXPECT_EQ(a60["summary"], "");
  EXPECT_EQ(a60["expires"], t0 + 60);
  // A ttl of 0 gives the default of 120 s. Without a tool, as in noTool, there is no expiry at all
  // and the summary is kept.
  EXPECT_EQ(a0["expires"], t0 + 120);
  EXPECT_FALSE(noTool.contains("expires"));
  EXPECT_EQ(noTool["summary"], "Claude needs permission");

  // Looks the event up again by id, because the parsed answers are copies from the time of posting
  // and do not change when the event is resolved.
  auto resolved = [&](const json& e) { return n->eventByID(e["id"].get<std::string>())->Resolved; };
  clock.advance(60s);
  n->expireOnce();  // the expiry second itself still waits
  EXPECT_FALSE(resolved(a60));
  clock.advance(1s);
  n->expireOnce();
  EXPECT_TRUE(resolved(a60));
  EXPECT_EQ(n->eventByID(a60["id"].get<std::string>())->Decision, "expired");
  EXPECT_FALSE(resolved(a0));
  clock.advance(60s);
  // The clock is now at t0 + 121, one second past a0's expiry.
  n->expireOnce();
  EXPECT_TRUE(resolved(a0));
  clock.advance(std::chrono::hours(24 * 400));
  n->expireOnce();
  EXPECT_FALSE(resolved(noTool));
}

TEST_F(HookEndpoint, HugeTTLIsClamped) {
  const int64_t t0 = util::unixSeconds(util::now());
  // This is the largest signed 64-bit value. Added to the clock as it stands it would overflow, so
  // the limit has to be applied before the sum.
  json a = answer(R"({"session":"s1","type":"approval","tool":"Bash","ttl":9223372036854775807})");
  EXPECT_EQ(a["expires"], t0 + kHookMaxTTLSeconds);
}

TEST_F(HookEndpoint, SubAgentEvents) {
  struct Case {
    int depth;
    int want;
    const char* state;
    const char* wantState;
  } cases[] = {{0, 1, "running", "running"}, {12, 8, "weird", ""}, {-5, 1, "completed", "completed"}, {3, 3, "", ""}};
  // Depth is held between 1 and 8: 0 and -5 become 1, 12 becomes 8. The unknown state weird is
  // dropped, and the 80-byte agent name is cut to 60. With a parent given, the event no longer
  // belongs to the session, which comes back empty.
  for (const auto& c : cases) {
    json e =
        answer(util::sprintf(R"({"session":"s1","parent":"s1","type":"info","agent":"%s","depth":%d,"state":"%s"})",
                             std::string(80, 'a').c_str(), c.depth, c.state));
    EXPECT_EQ(e["depth"], c.want);
    EXPECT_EQ(e["session"], "");
    EXPECT_EQ(e["parent"], "s1");
    EXPECT_EQ(e["agent"], std::string(60, 'a'));
    EXPECT_EQ(e.value("state", ""), c.wantState);
  }
  // A sub-agent's done is global: no turn change, no ledger line.
  json d = answer(R"({"session":"s1","parent":"s1","type":"done"})");
  EXPECT_EQ(d["session"], "");
  EXPECT_EQ(hooktest::turnOf(*s), "");
  EXPECT_TRUE(ledgerLines().empty());
  // Without a parent, agent, state and depth are dropped.
  json plain = answer(R"({"type":"info","agent":"x","depth":4,"state":"running"})");
  EXPECT_FALSE(plain.contains("agent"));
  EXPECT_FALSE(plain.contains("depth"));
  EXPECT_FALSE(plain.contains("state"));
}

TEST_F(HookEndpoint, EmptyBodyIsAGlobalInfoEvent) {
  json e = answer("");
  EXPECT_EQ(e["type"], "info");
  EXPECT_EQ(e["session"], "");
  ASSERT_EQ(n->list().size(), 1u);
}

TEST_F(HookEndpoint, RawByteCutsStayValidJSON) {
  // 199 ASCII bytes then a two-byte character: the 200-byte cut splits it.
  std::string arg = std::string(199, 'a') + "\xC3\xA9tail";
  // The agent is cut at 60 bytes, which leaves one byte of the three-byte euro sign.
  std::string agent = std::string(59, 'b') + "\xE2\x82\xAC";
  auto w = post(R"({"session":"s1","type":"approval","tool":"Bash","arg_preview":)" + util::jsonQuote(arg) + "}");
  ASSERT_EQ(w.code(), 200);
  json e = json::parse(w.body());
  // Unlike the summary, the argument is cut at a raw byte. The lone C3 left after 199 letters is
  // encoded as U+FFFD, so the value grows to 202 bytes but the JSON can be parsed.
  EXPECT_EQ(e["arg_preview"], std::string(199, 'a') + "\xEF\xBF\xBD");
  w = post(R"({"parent":"s1","agent":)" + util::jsonQuote(agent) + "}");
  ASSERT_EQ(w.code(), 200);
  e = json::parse(w.body());
  EXPECT_EQ(e["agent"], std::string(59, 'b') + "\xEF\xBF\xBD");
}

TEST_F(HookEndpoint, RevivedSessionIgnoresStartupReports) {
  // s1 archived, then revived by a client: the harness typed into its new
  // console (a long sleep here) reports its start-up again.
  m->startConsole = [](const std::vector<std::string>&, const std::string& dir, int c, int r,
                       const std::vector<std::string>& env) {
    return platform::Pty::start({"sleep", "600"}, dir, c, r, env);
  };
  // Frees the id s1, held by the fixture's session, for the one adopted below.
  m->Discard("s1");
  session::SessionOptions start = sesstest::archivedStart();
  start.console.cols = 80;
  start.console.rows = 24;
  start.console.epoch = 1;
  start.manager = m;
  s = std::make_shared<session::Session>(start);
  s->ID = "s1";
  s->Shell = "bash";
  s->record().update([](session::RunInfo& rec) { rec.provider = "claude"; });
  s->restoreOutput("");
  ASSERT_TRUE(m->adopt(s));
  // Works through a destructor so that the sleep is ended even when one of the assertions below
  // returns early.
  struct RemoveAtEnd {
    session::Manager& m;
    ~RemoveAtEnd() { m.Remove("s1"); }  // its console goes with it
  } removeAtEnd{*m};
  ASSERT_TRUE(s->reviveArchived());
  ASSERT_TRUE(s->hasLivePTY());
  EXPECT_EQ(answer(R"({"session":"s1","type":"done"})"), (json{{"ok", true}, {"suppressed", "restore_startup"}}));
  // The state is compared without its spaces and letter case, so this counts as running.
  EXPECT_EQ(answer(R"({"session":"s1","type":"status","state":" RUNNING "})")["suppressed"], "restore_startup");
  // An approval is let through even now; it is the done and running reports that are held back.
  EXPECT_EQ(answer(R"({"session":"s1","type":"approval","tool":"Bash"})")["type"], "approval");
  EXPECT_TRUE(ledgerLines().empty());
}

}  // namespace
