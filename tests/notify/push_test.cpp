// Outgoing notifications against a loopback capture server: the simple push
// channels, the wake push and the lifecycle posts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture_server.hpp"
#include "notify/lifecycle.hpp"
#include "notify/notifier.hpp"
#include "notify/push_channels.hpp"
#include "notify/wake.hpp"
#include "util/env.hpp"
#include "util/eventually.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace notify;
using namespace std::chrono_literals;

namespace {

// Builds the event that the tests below hand straight to a channel or publisher. Id and creation
// time are fixed, so two events made with the same arguments differ in nothing, and fields such as
// Tool stay unset until a test fills them.
Event makeEvent(std::string type, std::string session = "", std::string summary = "") {
  Event e;
  e.ID = "e0-1";
  e.Type = std::move(type);
  e.Session = std::move(session);
  e.Summary = std::move(summary);
  e.Created = "2026-03-01T09:30:00Z";
  return e;
}

}  // namespace

TEST(PushChannels, TelegramMessages) {
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  // Without a chat id nothing is sent.
  telegramChannel(" 123:secret", "", srv.url()).send(makeEvent("approval", "s3"));
  EXPECT_TRUE(srv.requests().empty());

  telegramChannel tg("123:secret", "-42", srv.url());
  tg.send(makeEvent("security"));
  tg.send(makeEvent("approval", "s3", "run <tests> & more"));
  auto reqs = srv.waitFor(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/bot123:secret/sendMessage");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"chat_id":"-42","text":"Perimo: security []"})");
  EXPECT_EQ(reqs[1].body,
            "{\"chat_id\":\"-42\",\"text\":\"Perimo: approval [s3] \xE2\x80\x94 run \\u003ctests\\u003e "
            "\\u0026 more\"}");
}

TEST(PushChannels, NtfyAddressAndFixedTexts) {
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(ntfyChannel("http://h:1", "t").address(), "http://h:1/t");
  EXPECT_EQ(ntfyChannel("http://h:1///", "t").address(), "http://h:1/t");

  ntfyChannel ch(srv.url() + "//", "my-topic");
  const std::vector<std::string> types = {"done", "approval", "question", "reply", "error", "security", "custom"};
  // Each event carries the summary "not sent", which must not turn up in a post: the exact body
  // comparison below fails if session or summary leaks into the text.
  for (const auto& t : types) ch.send(makeEvent(t, "s1", "not sent"));
  auto reqs = srv.waitFor(types.size());
  ASSERT_EQ(reqs.size(), types.size());
  // Requests are matched to types by index, so this also needs them to arrive in the order sent.
  // Only index 0, "done", has a text of its own; the other six, the unknown "custom" among them,
  // share the second one.
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/my-topic");
    EXPECT_EQ(reqs[i].headers.get("Title"), "Zembrak");
    EXPECT_EQ(reqs[i].headers.get("Tags"), "bell");
    EXPECT_EQ(reqs[i].body,
              i == 0 ? "Task finished \xE2\x80\x94 open Zembrak" : "Agent needs you \xE2\x80\x94 open Zembrak")
        << types[i];
  }
}

TEST(PushChannels, WebhookCarriesTheEventAndIgnoresFailures) {
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  // Set before the send, so the post below is answered with a failure. The test then expects one
  // request in total and a send that simply returns.
  srv.setStatus(500);
  webhookChannel hook(srv.url() + "/hook?k=1");
  Event e = makeEvent("approval", "s2");
  e.Tool = "Bash";
  hook.send(e);
  auto reqs = srv.waitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/hook?k=1");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  // Compared with encodeEvent() rather than a literal: this pins that the channel posts the
  // encoded event unchanged, not what the encoding looks like.
  EXPECT_EQ(reqs[0].body, encodeEvent(e));

  // An address that does not form a request, and a refused connection, are
  // silent too.
  webhookChannel("not a url").send(e);
  webhookChannel("http://127.0.0.1:1/").send(e);
}

TEST(PushChannels, WebhookThatNeverAnswersCostsItsDeadline) {
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  // Must come before the send, which would otherwise get its answer at once and end long before
  // the lower bound.
  srv.hold();
  auto start = std::chrono::steady_clock::now();
  webhookChannel(srv.url()).send(makeEvent("done", "s1"));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the send really waited for an answer; the upper one only shows that
  // it gives up, with plenty of room for a slow machine.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 30s);
  srv.release();
}

TEST(PushChannels, NotifierDeliversThroughChannelWorkers) {
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  // All overrides are in place before newNotifier(), so the channel settings it finds are the
  // test's own and not those of the machine. The notifier is declared last and therefore destroyed
  // first, while the server and the overrides still exist.
  env::ScopedOverride a("QZ_NTFY_URL", srv.url() + "/");
  env::ScopedOverride b("QZ_NTFY_TOPIC", "agent");
  env::ScopedOverride c("QZ_WEBHOOK_URL", std::nullopt);
  env::ScopedOverride d("QZ_TELEGRAM_TOKEN", std::nullopt);
  env::ScopedOverride e("TARVIK_NTFY_URL", std::nullopt);
  auto n = newNotifier();
  Event ap;
  ap.Session = "s1";
  ap.Tool = "Bash";
  n->emitApprovalEvent(ap, 60s);
  // Delivery happens on a worker, not inside the emit call, so the test has to wait for the
  // request before it looks.
  auto reqs = srv.waitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/agent");
  EXPECT_EQ(reqs[0].headers.get("Title"), "Zembrak");
  EXPECT_EQ(reqs[0].body, "Agent needs you \xE2\x80\x94 open Zembrak");
}

TEST(WakePush, Settings) {
  struct Case {
    std::optional<std::string> push;
    bool off, critical;
  };
  // Values are matched without regard to case or surrounding blanks: " Disabled " means off, "
  // Approvals" means critical. An unknown word such as "loud" behaves like an unset variable,
  // neither off nor critical.
  for (const auto& c : std::vector<Case>{{std::nullopt, false, false},
                                         {" Disabled ", true, false},
                                         {"OFF", true, false},
                                         {"0", true, false},
                                         {"quiet", false, true},
                                         {" Approvals", false, true},
                                         {"important", false, true},
                                         {"loud", false, false}}) {
    env::ScopedOverride p("TARVIK_PUSH", c.push);
    EXPECT_EQ(tarvikPushOff(), c.off) << c.push.value_or("unset");
    EXPECT_EQ(tarvikPushCritical(), c.critical) << c.push.value_or("unset");
  }
  {
    // A value of nothing but blanks counts as no address.
    env::ScopedOverride u("TARVIK_NTFY_URL", "  ");
    EXPECT_FALSE(wakeEnabled());
  }
  env::ScopedOverride u("TARVIK_NTFY_URL", " https://push.example ");
  EXPECT_EQ(tarvikNtfyURL(), "https://push.example");
  {
    // The address from the outer override is still set here, so it is the push setting alone that
    // disables the wake and keeps its channel out of the configuration.
    env::ScopedOverride p("TARVIK_PUSH", "disabled ");
    EXPECT_FALSE(wakeEnabled());
    EXPECT_EQ(notifierConfigFromEnv().channels.size(), 0u);
  }
  EXPECT_TRUE(wakeEnabled());

  // Surrounding blanks are trimmed, but a bad topic is refused as a whole, never repaired: "al
  // pha" gives nothing, not "alpha". The length limit is checked from both sides, with 64
  // characters accepted and 65 refused.
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{{" alpha-1 ", "alpha-1"},
                                                                       {"A.b_c-9", "A.b_c-9"},
                                                                       {std::string(64, 'x'), std::string(64, 'x')},
                                                                       {std::string(65, 'x'), std::nullopt},
                                                                       {"al pha", std::nullopt},
                                                                       {"alph\xC3\xA4", std::nullopt},
                                                                       {"a/b", std::nullopt},
                                                                       {"", std::nullopt}})
    EXPECT_EQ(sanitizeWakeTopic(in), want) << in;
}

TEST(WakePush, TokenFromTheEnvironmentOrAFile) {
  std::string dir = ::testing::TempDir() + "wake-token";
  ASSERT_TRUE(util::ensureDir(dir));
  std::string file = dir + "/token";
  ASSERT_TRUE(util::writeFileAtomic(file, "  file-token \n"));
  // Stays set while the token variable is set as well, so the first check shows that the variable
  // wins over the file. Both sources are trimmed.
  env::ScopedOverride f("TARVIK_NTFY_TOKEN_FILE", file);
  {
    env::ScopedOverride t("TARVIK_NTFY_TOKEN", " env-token ");
    EXPECT_EQ(tarvikNtfyToken(), "env-token");
  }
  env::ScopedOverride t("TARVIK_NTFY_TOKEN", std::nullopt);
  EXPECT_EQ(tarvikNtfyToken(), "file-token");
  // Stacked on the first override of the same variable; the two are undone in reverse order, so
  // the original value comes back last. A missing file yields an empty token, not an error.
  env::ScopedOverride f2("TARVIK_NTFY_TOKEN_FILE", dir + "/missing");
  EXPECT_EQ(tarvikNtfyToken(), "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The publisher gets its topics through a callback that captures the fixture, so a test can change
// the list after make() and the next send sees it. Publishers live in the test bodies and are gone
// before the fixture's members. The default list repeats "shared" to exercise the removal of
// duplicates.
class WakePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.ok()); }
  CaptureServer srv;
  env::ScopedOverride push{"TARVIK_PUSH", std::nullopt};
  env::ScopedOverride token{"TARVIK_NTFY_TOKEN", "tok"};
  std::vector<std::string> topics = {"shared", "shared", "shared", "other"};
  std::unique_ptr<wakePublisher> make(std::string base = "") {
    // Without an argument the base is the capture server plus two spare slashes, which must not
    // show up in the request targets. A base that is given is used as it stands.
    return std::make_unique<wakePublisher>(base.empty() ? srv.url() + "//" : base, [this] { return topics; });
  }
  // Waits for the publisher to finish its passes, then returns the posts.
  std::vector<CapturedRequest> settle(wakePublisher& p, size_t atLeast) {
    // The requests are read again once no pass is in flight, so posts beyond the number waited for
    // are returned too and the callers' exact counts can catch them.
    srv.waitFor(atLeast);
    EXPECT_TRUE(eventually([&] { return !p.flying(); }));
    return srv.requests();
  }
};

TEST_F(WakePublisherTest, OnePostPerDistinctTopic) {
  auto p = make();
  p->send(makeEvent("done", "s1"));
  auto reqs = settle(*p, 2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/shared");
  EXPECT_EQ(reqs[1].target, "/other");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "Tarvik agent");
    EXPECT_EQ(r.headers.get("Title"), "Tarvik");
    EXPECT_EQ(r.headers.get("Tags"), "bell");
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok");
    EXPECT_FALSE(r.headers.has("Priority"));  // ordinary wake
  }
  // Blank and slash are escaped, so a topic remains a single path segment.
  EXPECT_EQ(p->topicURL("a b/c"), srv.url() + "/a%20b%2Fc");
}

TEST_F(WakePublisherTest, WhichEventsWake) {
  // A send decides at once: a wake it started is in flight until its posts
  // are made, so "not flying and nothing posted" right after the send means
  // it started none.
  auto p = make();
  auto noWake = [&] { return !p->flying() && srv.requests().size() == 0; };
  for (const char* t : {"error", "security", "status", "connection", "active"}) p->send(makeEvent(t));
  EXPECT_TRUE(noWake());

  {
    env::ScopedOverride q("TARVIK_PUSH", "quiet");
    p->send(makeEvent("done"));
    p->send(makeEvent("reply"));
    EXPECT_TRUE(noWake());
    p->send(makeEvent("approval"));
    // One approval makes two posts, one for each distinct topic.
    auto reqs = settle(*p, 2);
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r.headers.get("Priority"), "high");
  }
  {
    env::ScopedOverride o("TARVIK_PUSH", "Off");
    p->send(makeEvent("approval"));
    EXPECT_FALSE(p->flying());
    EXPECT_EQ(srv.requests().size(), 2u);
  }
  // No topics: nothing at all.
  topics.clear();
  // The "Off" override has ended by now, so the empty topic list is the only thing left that can
  // hold this approval back.
  p->send(makeEvent("approval"));
  EXPECT_FALSE(p->flying());
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST_F(WakePublisherTest, OnePassInFlightAndAPendingUrgentMark) {
  topics = {"one"};
  srv.hold();
  auto p = make();
  // Two approvals at once: one pass.
  p->wake(true);
  // The held request proves that the urgent pass is under way before the next wakes come. Neither
  // of them may add a pass, since the one in flight is already urgent.
  srv.waitFor(1);
  p->wake(true);
  p->wake(false);
  srv.release();
  auto reqs = settle(*p, 1);
  ASSERT_EQ(reqs.size(), 1u);

  // An approval during an ordinary pass gets one more, urgent, pass.
  srv.hold();
  // Counts run on from the first half: request 0 is the earlier urgent post, 1 this ordinary one,
  // and 2 the urgent pass that follows it. The two urgent wakes made meanwhile merge into that one
  // pass, and the ordinary wake after them does not take the mark away.
  p->wake(false);
  srv.waitFor(2);
  p->wake(true);
  p->wake(true);
  p->wake(false);
  srv.release();
  reqs = settle(*p, 3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[1].headers.has("Priority"));
  EXPECT_EQ(reqs[2].headers.get("Priority"), "high");
}

TEST_F(WakePublisherTest, FailingPostsDoNotStopThePass) {
  // Two topics are needed here: the second post shows that the failed first one did not end the
  // pass.
  topics = {"a", "b"};
  srv.setStatus(503);
  env::ScopedOverride diag("TARVIK_DIAGNOSTICS", "1");
  auto p = make();
  p->wake(true);
  auto reqs = settle(*p, 2);
  EXPECT_EQ(reqs.size(), 2u);
  // A malformed or unreachable server is only logged.
  auto bad = make("nonsense");
  // There is no request to look at, so the check is that flying() turns false again; a publisher
  // stuck in flight would hold back later wakes.
  bad->wake(true);
  EXPECT_TRUE(eventually([&] { return !bad->flying(); }));
  auto refused = make("http://127.0.0.1:1");
  refused->wake(false);
  EXPECT_TRUE(eventually([&] { return !refused->flying(); }));
}

TEST(Lifecycle, Settings) {
  // Case and surrounding blanks do not matter, but only certain words switch it on: "enabled" does
  // not.
  for (auto [v, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {" TRUE ", true}, {"on", true}, {"1", true}, {"Yes", true}, {"enabled", false}, {std::nullopt, false}}) {
    env::ScopedOverride e("SKARVEL_ENABLED", v);
    EXPECT_EQ(skarvelEnabled(), want) << v.value_or("unset");
  }
  // Blanks and trailing slashes are cut first, and the default stands in for an empty result,
  // which is why "/" gives the default address.
  for (auto [v, want] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "http://127.0.0.1:9208"},
                                                                       {"/", "http://127.0.0.1:9208"},
                                                                       {" http://h:1// ", "http://h:1"},
                                                                       {"http://h:1", "http://h:1"}}) {
    env::ScopedOverride e("SKARVEL_API_URL", v);
    EXPECT_EQ(skarvelBaseURL(), want) << v.value_or("unset");
  }
  env::ScopedOverride s("SKARVEL_SHARED_WORKSPACE", "on");
  // The workspace keeps its blanks in the report, unlike the settings, which are trimmed.
  EXPECT_EQ(util::jsonEncode(skarvelLifecycleReport("session_start", " /w ", "s1", "bash")),
            R"({"actor":"bash","event":"session_start","session_id":"s1","shared_workspace":true,"workspace":" /w "})");
}

TEST(Lifecycle, PostsTheReport) {
  CaptureServer srv;
  ASSERT_TRUE(srv.ok());
  env::ScopedOverride url("SKARVEL_API_URL", srv.url() + "///");
  env::ScopedOverride tok("SKARVEL_API_TOKEN", " sk ");
  env::ScopedOverride shared("SKARVEL_SHARED_WORKSPACE", std::nullopt);
  {
    // "enabled" is not one of the accepted words, so this call must post nothing; a request for s1
    // would break the count below.
    env::ScopedOverride off("SKARVEL_ENABLED", "enabled");
    emitSkarvelLifecycle("session_start", "/w", "s1", "bash");
  }
  env::ScopedOverride on("SKARVEL_ENABLED", "true");
  emitSkarvelLifecycle("session_start", "   ", "s2", "bash");  // no workspace: never reported
  emitSkarvelLifecycle("session_end", "/home/u/proj", "s3", "powershell");
  auto reqs = srv.waitFor(1);
  // The wanted post may arrive before an unwanted one, so a short pause gives stragglers time to
  // show up before the exact count.
  std::this_thread::sleep_for(200ms);
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/lifecycle");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer sk");
  EXPECT_EQ(
      reqs[0].body,
      R"({"actor":"powershell","event":"session_end","session_id":"s3","shared_workspace":false,"workspace":"/home/u/proj"})");
}
