/*
 * Drives notifiers directly, without HTTP, and checks which events they record, announce to
 * subscribers and push to channels. A fake clock replaces waiting, so cooldowns, the window after
 * a done and approval expiry are stepped to their exact edges. Events leave by two paths:
 * subscription queues are filled before the emitting call returns, so tests drain them at once,
 * while channels are served by a worker, so tests wait on a RecordingChannel. Settings are tested
 * through environment variables overridden for the length of a scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "notify/notifier.hpp"
#include "notify/push_channels.hpp"
#include "notify/wake.hpp"
#include "session/hooks.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/timefmt.hpp"

using namespace notify;
using namespace std::chrono_literals;

namespace {

// Records what it is sent; optionally holds every send until released.
class RecordingChannel : public channel {
 public:
  // Holding makes the worker wait inside send. The wait gives the mutex up, so the other methods
  // stay callable meanwhile; notify_all then wakes waitFor, which shares this condition variable.
  void send(const Event& e) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    sent_.push_back(e);
    cv_.notify_all();
  }
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `n` events were sent (or 10 s).
  std::vector<Event> waitFor(size_t n) {
    std::unique_lock lk(mu_);
    // On a timeout this returns whatever has arrived, and it may return more than n, so the caller
    // has to check the size.
    cv_.wait_for(lk, 10s, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<Event> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Event> sent_;
};

class NotifierTest : public ::testing::Test {
 protected:
  util::FakeClock clock;
  util::ScopedClock scoped{clock};
  // Shared, so the test can still read it after the configuration that lists it has been moved
  // into the notifier.
  std::shared_ptr<RecordingChannel> ch = std::make_shared<RecordingChannel>();

  std::unique_ptr<notifier> make(std::chrono::seconds reply = 30s, std::chrono::seconds question = 30s,
                                 bool includeSummary = false) {
    NotifierConfig c;
    c.replyCooldown = reply;
    c.questionCooldown = question;
    c.includeSummary = includeSummary;
    c.channels = {ch};
    // No expiry thread: approvals of these notifiers expire when a test calls expireOnce.
    c.startExpiry = false;
    return std::make_unique<notifier>(std::move(c));
  }
  std::optional<Event> info(notifier& n, const std::string& session, const std::string& summary = "x") {
    return n.emitTagged(session, "info", summary, "", "", "", 0);
  }
  // Everything the queue holds now.
  static std::vector<Event> drain(const Subscription& q) {
    // Takes without waiting, so it sees only what is already queued. Tests call it before an
    // action to clear older events and after it to see what the action announced.
    std::vector<Event> out;
    while (auto e = q->tryTake()) out.push_back(*e);
    return out;
  }
  // Gives the channel worker time to deliver anything still queued.
  void settlePushes(size_t expected) { ch->waitFor(expected); }
};

}  // namespace

TEST_F(NotifierTest, IdsAndTheNewest200) {
  auto n = make();
  EXPECT_TRUE(RE2::FullMatch(n->eventPrefix(), "e[0-9a-f]{20}")) << n->eventPrefix();
  Event a;
  a.Session = "s1";
  Event first = n->emitApprovalEvent(a, 60s);
  EXPECT_EQ(first.ID, n->eventPrefix() + "-1");
  EXPECT_EQ(n->approvalCount("s1"), 1);
  // These 200 make 201 events in all. The record keeps the newest 200, so number 1 falls out, and
  // with it go its approval count and the lookups by its id.
  for (int i = 0; i < 200; ++i) info(*n, "");
  auto all = n->snapshot(true);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().ID, n->eventPrefix() + "-2");
  EXPECT_EQ(all.back().ID, n->eventPrefix() + "-201");
  EXPECT_FALSE(n->eventByID(first.ID));
  EXPECT_EQ(n->approvalCount("s1"), 0);
  EXPECT_FALSE(n->resolveID(first.ID));
}

TEST_F(NotifierTest, DoneRightAfterAReplyIsSwallowedAndSuppressesTheNext) {
  // Both cooldowns are 0, so a refusal below can only come from the rules about a done.
  auto n = make(0s, 0s);
  auto sub = n->subscribe();
  ASSERT_TRUE(n->emitReply("s1", "pc", "Build", "Build: all green"));
  clock.advance(5s);
  // 5 s after the reply the done is swallowed: neither recorded, announced nor pushed. It still
  // sets the done clock to this moment, which is what the next refusals are measured from.
  EXPECT_FALSE(n->emitTagged("s1", "done", "", "", "", "", 0));
  // The done clock was set: replies and questions within 15 s are dropped.
  clock.advance(5s);
  EXPECT_FALSE(n->emitReply("s1", "pc", "Build", "again"));
  EXPECT_FALSE(n->emitQuestion("s1", "pc", "Build", "Build: proceed?"));
  EXPECT_EQ(n->snapshot(true).size(), 1u);
  EXPECT_EQ(drain(sub).size(), 1u);
  // Exactly 15 s after the done the window has closed.
  clock.advance(10s);
  EXPECT_TRUE(n->emitReply("s1", "pc", "Build", "later"));
  settlePushes(2);
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& e : sent) EXPECT_EQ(e.Type, "reply");
}

TEST_F(NotifierTest, DoneAndErrorResolveAttentionButNotApprovals) {
  auto n = make();
  auto sub = n->subscribe();
  info(*n, "s1");
  // Has to come before this session's approval, because a session with an open approval refuses
  // questions.
  n->emitQuestion("s1", "pc", "S", "q?");
  Event a;
  a.Session = "s2";
  n->emitApprovalEvent(a, 0s);
  n->emitTagged("s1", "approval", "tagged approval", "", "", "", 0);
  info(*n, "s2");
  drain(sub);

  auto done = n->emitTagged("s1", "done", "finished", "", "", "", 0);
  ASSERT_TRUE(done);
  // Only the done itself reached the subscriber; the resolutions were silent.
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, done->ID);
  std::vector<std::string> open;
  for (const auto& e : n->list()) open.push_back(e.Session + "/" + e.Type);
  // The info and the question of s1 have left the list; its tagged approval and everything of s2
  // stay open, in the order they were raised.
  EXPECT_EQ(open, (std::vector<std::string>{"s2/approval", "s1/approval", "s2/info", "s1/done"}));

  // An error resolves the same way, never sets the done clock and is never
  // swallowed, even right after a reply.
  auto m = make(0s, 0s);
  // With both cooldowns at 0, r2 being accepted at once shows that the error left the done clock
  // alone; after a done it would be refused for 15 s.
  m->emitReply("s3", "pc", "S", "r");
  EXPECT_TRUE(m->emitTagged("s3", "error", "boom", "", "", "", 0));
  EXPECT_TRUE(m->emitReply("s3", "pc", "S", "r2"));
  // A done with no session resolves nothing and is recorded.
  EXPECT_TRUE(m->emitTagged("", "done", "", "", "", "", 0));
}

TEST_F(NotifierTest, ApprovalAfterQuestionResolvesAnnouncesAndIsNotPushed) {
  auto n = make();
  auto sub = n->subscribe();
  auto q = n->emitQuestion("s1", "pc", "S", "S: proceed?");
  ASSERT_TRUE(q);
  settlePushes(1);
  drain(sub);
  clock.advance(10s);
  Event a;
  a.Session = "s1";
  a.Tool = "Bash";
  a.ArgPreview = "rm -rf build";
  a.Risk = "high";
  // The question raised 10 s earlier has two effects: it is resolved and announced ahead of the
  // approval, and it keeps the approval from being pushed.
  Event rec = n->emitApprovalEvent(a, 0s);
  EXPECT_EQ(rec.Type, "approval");
  EXPECT_EQ(rec.State, "waiting_approval");

  auto got = drain(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, q->ID);
  EXPECT_TRUE(got[0].Resolved);
  EXPECT_EQ(got[1].ID, rec.ID);
  EXPECT_TRUE(n->hasPendingApproval("s1"));
  // A question while the approval is open records nothing.
  clock.advance(40s);
  // The first question is 50 s old here, past its 30 s cooldown, so only the open approval can be
  // the reason for the refusal.
  EXPECT_FALSE(n->emitQuestion("s1", "pc", "S", "another?"));

  // Only the question was pushed (the approval pushed below arrives second,
  // so nothing came in between).
  auto sent = ch->waitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "question");

  // The same prompt reported again is the open approval, not a new one.
  Event again = n->emitApprovalEvent(a, 0s);
  EXPECT_EQ(again.ID, rec.ID);
  EXPECT_TRUE(drain(sub).empty());
  // The harness moved on: the approval is resolved and announced.
  n->resolveApprovals("s1");
  got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, rec.ID);
  EXPECT_TRUE(got[0].Resolved);
  EXPECT_FALSE(n->hasPendingApproval("s1"));

  // 25 s or more after the question, with no question open, it is pushed.
  Event b;
  b.Session = "s1";
  EXPECT_NE(n->emitApprovalEvent(b, 0s).ID, rec.ID);
  sent = ch->waitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Type, "approval");
}

TEST_F(NotifierTest, ApprovalExpiry) {
  auto n = make();
  auto sub = n->subscribe();
  const int64_t start = util::unixSeconds(util::now());
  Event a;
  a.Session = "s1";
  Event rec = n->emitApprovalEvent(a, 0s);
  EXPECT_EQ(rec.Expires, start + 120);
  auto tagged = n->emitTagged("s2", "approval", "no tool", "waiting", "", "", 0);
  ASSERT_TRUE(tagged);
  // 0 stands for no expiry; the endpoint's answers then leave the member out.
  EXPECT_EQ(tagged->Expires, 0);
  drain(sub);

  // The system time set an hour ahead expires nothing early.
  clock.stepWall(1h);
  // The wall clock now reads 3600 s past the start and Expires lies at 120, yet no time has really
  // elapsed, so expiry cannot rest on comparing those two.
  n->expireOnce();
  EXPECT_TRUE(drain(sub).empty());
  clock.advance(120s);
  n->expireOnce();  // the expiry second itself still waits
  EXPECT_TRUE(drain(sub).empty());
  clock.advance(1s);
  n->expireOnce();
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, rec.ID);
  EXPECT_EQ(got[0].Decision, "expired");
  EXPECT_TRUE(got[0].Resolved);
  // The tool-less approval never expires; nothing expired is pushed.
  clock.advance(24h);
  n->expireOnce();
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_TRUE(n->hasPendingApproval("s2"));
}

TEST_F(NotifierTest, ExpiryThreadAnnounces) {
  NotifierConfig c;  // real expiry thread
  auto n = std::make_unique<notifier>(std::move(c));
  auto sub = n->subscribe();
  Event a;
  a.Kind = "device";
  a.DeviceID = "d1";
  n->emitApprovalEvent(a, 60s);
  // Takes the announcement of the new approval off the queue, so the next event can only be its
  // expiry.
  ASSERT_TRUE(sub->take(1s));
  clock.advance(61s);
  // The notifier's own thread has to notice that the 60 s are over, at a moment the test does not
  // control; hence a wait of up to 10 s rather than a single try.
  auto e = sub->take(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Decision, "expired");
}

TEST_F(NotifierTest, CooldownsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> reply, question;
    int wantReply, wantQuestion;
  };
  // An unset or empty question setting takes the reply cooldown: "0" alone gives 0 and 0, "12"
  // with "" gives 12 and 12. Text that is not plain digits, such as a sign, a leading space or a
  // trailing s, is not used, which leaves 30 in these rows.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 30, 30},
      {"0", std::nullopt, 0, 0},
      {"45", "5", 45, 5},
      {"abc", "-1", 30, 30},
      {" 12", "7s", 30, 30},
      {"12", "", 12, 12},
  };
  for (const auto& c : cases) {
    env::ScopedOverride r("QZ_REPLY_COOLDOWN_SECONDS", c.reply);
    env::ScopedOverride q("QZ_QUESTION_COOLDOWN_SECONDS", c.question);
    auto cfg = notifierConfigFromEnv();
    EXPECT_EQ(cfg.replyCooldown.count(), c.wantReply) << c.reply.value_or("unset");
    EXPECT_EQ(cfg.questionCooldown.count(), c.wantQuestion) << c.question.value_or("unset");
  }
  for (auto [v, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", false}, {" 1", false}, {std::nullopt, false}}) {
    env::ScopedOverride s("QZ_NOTIFY_INCLUDE_SUMMARY", v);
    EXPECT_EQ(notifierConfigFromEnv().includeSummary, want) << v.value_or("unset");
  }
}

TEST_F(NotifierTest, ChannelsFromTheEnvironment) {
  env::ScopedOverride a("QZ_WEBHOOK_URL", "http://127.0.0.1:1/hook");
  env::ScopedOverride b("QZ_TELEGRAM_TOKEN", "123:abc");
  env::ScopedOverride c("QZ_TELEGRAM_CHAT", std::nullopt);
  env::ScopedOverride d("QZ_NTFY_URL", "http://127.0.0.1:1");
  env::ScopedOverride e("QZ_NTFY_TOPIC", "");  // both needed
  env::ScopedOverride f("TARVIK_NTFY_URL", " http://127.0.0.1:1 ");
  {
    // Read without its spaces and letter case, this keeps the wakePublisher out although
    // TARVIK_NTFY_URL is set. The ntfyChannel is missing too, for want of a topic, while the
    // telegramChannel is there even without a chat.
    env::ScopedOverride g("TARVIK_PUSH", " Disabled ");
    auto cfg = notifierConfigFromEnv();
    ASSERT_EQ(cfg.channels.size(), 2u);
    EXPECT_TRUE(dynamic_cast<webhookChannel*>(cfg.channels[0].get()));
    EXPECT_TRUE(dynamic_cast<telegramChannel*>(cfg.channels[1].get()));
  }
  env::ScopedOverride g("TARVIK_PUSH", "quiet");
  // Overrides the topic that was set empty above, so the ntfyChannel now comes third. The word
  // quiet does not turn the wakePublisher off, and it comes last.
  env::ScopedOverride h("QZ_NTFY_TOPIC", "alerts");
  auto cfg = notifierConfigFromEnv();
  ASSERT_EQ(cfg.channels.size(), 4u);
  EXPECT_TRUE(dynamic_cast<ntfyChannel*>(cfg.channels[2].get()));
  EXPECT_TRUE(dynamic_cast<wakePublisher*>(cfg.channels[3].get()));
}

TEST_F(NotifierTest, ZeroReplyCooldown) {
  env::ScopedOverride r("QZ_REPLY_COOLDOWN_SECONDS", "0");
  env::ScopedOverride q("QZ_QUESTION_COOLDOWN_SECONDS", std::nullopt);
  auto cfg = notifierConfigFromEnv();
  cfg.startExpiry = false;
  notifier n(std::move(cfg));
  EXPECT_TRUE(n.emitReply("s1", "pc", "S", "a"));
  EXPECT_TRUE(n.emitReply("s1", "pc", "S", "b"));
  EXPECT_TRUE(n.emitQuestion("s1", "pc", "S", "c?"));
  EXPECT_TRUE(n.emitQuestion("s1", "pc", "S", "d?"));
  // Each new reply (and question) resolved the previous one.
  EXPECT_EQ(n.list().size(), 2u);
  // The 15 s rule after a done still holds.
  n.emitTagged("s2", "done", "", "", "", "", 0);
  // At 14 s the reply is refused and at exactly 15 s it is accepted: the window does not include
  // its end.
  clock.advance(14s);
  EXPECT_FALSE(n.emitReply("s2", "pc", "S", "x"));
  clock.advance(1s);
  EXPECT_TRUE(n.emitReply("s2", "pc", "S", "x"));
}

TEST_F(NotifierTest, DefaultCooldownSpacesRepliesAndQuestions) {
  auto n = make(30s, 10s);
  EXPECT_TRUE(n->emitReply("s1", "pc", "S", "a"));
  clock.advance(29s);
  // A refused reply does not restart the cooldown: c goes through 30 s after a, although only 1 s
  // after this attempt.
  EXPECT_FALSE(n->emitReply("s1", "pc", "S", "b"));
  // Cooldowns are kept per session, and replies and questions have separate ones: q1 below is
  // accepted right after the reply c.
  EXPECT_TRUE(n->emitReply("s2", "pc", "S", "other session"));
  clock.advance(1s);
  EXPECT_TRUE(n->emitReply("s1", "pc", "S", "c"));
  EXPECT_TRUE(n->emitQuestion("s1", "pc", "S", "q1"));
  clock.advance(9s);
  EXPECT_FALSE(n->emitQuestion("s1", "pc", "S", "q2"));
  clock.advance(1s);
  EXPECT_TRUE(n->emitQuestion("s1", "pc", "S", "q3"));
}

TEST_F(NotifierTest, ActiveEventJSON) {
  auto n = make();
  auto sub = n->subscribe();
  n->BroadcastActive("s4", "phone", 0);
  n->BroadcastActive("s5", "pc", 7);
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 2u);
  std::string created = util::rfc3339(util::now());
  EXPECT_EQ(encodeEvent(got[0]),
            R"({"id":"","session":"s4","type":"active","summary":"","created":")" + created + R"(","origin":"phone"})");
  EXPECT_EQ(encodeEvent(got[1]), R"({"id":"","session":"s5","type":"active","summary":"","created":")" + created +
                                     R"(","origin":"pc","revision":7})");
  // Not recorded, not pushed: pushes go out in order, so an event pushed
  // after them arrives first.
  EXPECT_TRUE(n->snapshot(true).empty());
  ASSERT_TRUE(info(*n, "s6"));
  auto sent = ch->waitFor(1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Type, "info");
  EXPECT_EQ(sent[0].Session, "s6");
}

TEST_F(NotifierTest, FullEventJSONOrder) {
  Event e;
  e.ID = "e1-1";
  e.Session = "s1";
  e.Type = "approval";
  e.Summary = "<b>";
  e.SessionName = "n";
  e.Host = "h";
  e.Created = "2026-03-01T09:30:00Z";
  e.Resolved = true;
  e.State = "waiting_approval";
  e.Tool = "t";
  e.ArgPreview = "a";
  e.Risk = "high";
  e.Expires = 5;
  e.Decision = "deny";
  e.Kind = "device";
  e.DeviceID = "d";
  e.Origin = "o";
  e.Revision = 2;
  e.Parent = "p";
  e.Agent = "g";
  e.Provider = "claude";
  e.Depth = 3;
  EXPECT_EQ(
      encodeEvent(e),
      R"({"id":"e1-1","session":"s1","type":"approval","summary":"\u003cb\u003e","session_name":"n","host":"h",)"
      R"("created":"2026-03-01T09:30:00Z","resolved":true,"state":"waiting_approval","tool":"t","arg_preview":"a",)"
      R"("risk":"high","expires":5,"decision":"deny","kind":"device","device_id":"d","origin":"o","revision":2,)"
      R"("parent":"p","agent":"g","provider":"claude","depth":3})");
}

TEST_F(NotifierTest, FullSubscriberDropsWithoutBlocking) {
  auto n = make();
  auto slow = n->subscribe();
  // Not read until the end, so it fills up just as slow does. Unsubscribing closes it but leaves
  // the events it holds readable, which the last check relies on.
  auto fast = n->subscribe();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(info(*n, "")->ID);
  auto got = drain(slow);
  // A subscription holds 16 events. 20 are raised while nobody reads, so the last four are lost to
  // it and the oldest 16 stay.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front().ID, ids[0]);
  EXPECT_EQ(got.back().ID, ids[15]);
  // After reading, it receives again.
  auto next = info(*n, "");
  auto later = drain(slow);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ID, next->ID);

  n->unsubscribe(fast);
  EXPECT_TRUE(fast->closed());
  n->unsubscribe(fast);  // unknown now: nothing happens
  info(*n, "");
  EXPECT_EQ(drain(fast).size(), 16u);  // what it held before, nothing new
}

TEST_F(NotifierTest, PushesCarrySummariesOnlyWhenAsked) {
  auto n = make();
  Event a;
  a.Session = "s1";
  a.Summary = "secret summary";
  a.ArgPreview = "cat ~/.ssh/id_ed25519";
  n->emitApprovalEvent(a, 0s);
  info(*n, "s1", "tagged summary");
  auto sent = ch->waitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  // Without includeSummary the summary and the argument preview are blanked, but only in the
  // pushed copy.
  EXPECT_EQ(sent[0].Summary, "");
  EXPECT_EQ(sent[0].ArgPreview, "");
  EXPECT_EQ(sent[1].Summary, "");
  // The record and the subscribers keep them.
  EXPECT_EQ(n->snapshot(true)[0].ArgPreview, "cat ~/.ssh/id_ed25519");

  auto ch2 = std::make_shared<RecordingChannel>();
  NotifierConfig c;
  c.includeSummary = true;
  c.channels = {ch2};
  c.startExpiry = false;
  notifier with(std::move(c));
  with.emitApprovalEvent(a, 0s);
  auto s2 = ch2->waitFor(1);
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0].Summary, "secret summary");
  EXPECT_EQ(s2[0].ArgPreview, "cat ~/.ssh/id_ed25519");
}

TEST_F(NotifierTest, AFloodCostsABoundedQueueNotThreads) {
  auto n = make();
  // Set before the first event, so the worker gets stuck in send with one event while the others
  // pile up in the queue.
  ch->hold();
  std::vector<std::string> ids;
  // These calls must return while the channel is held: release comes after the loop, so an emit
  // that waited for room would hang the test.
  for (int i = 0; i < 300; ++i) ids.push_back(info(*n, "")->ID);
  ch->release();
  // Wait until the worker has drained, then check what arrived: the first
  // event (taken before the hold bit) plus at most a full queue of the newest.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<Event> sent;
  while (std::chrono::steady_clock::now() < deadline) {
    sent = ch->sent();
    if (!sent.empty() && sent.back().ID == ids.back()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().ID, ids.back());
  EXPECT_LE(sent.size(), kChannelQueueRoom + 1);
  // Two sizes are allowed because it depends on timing whether the worker took an event before the
  // queue overflowed: if it did, one more than the queue's room arrives.
  EXPECT_GE(sent.size(), kChannelQueueRoom);
}

TEST_F(NotifierTest, SessionCallbacksAndGlobalEvents) {
  auto n = make();
  std::atomic<int> calls{0};
  n->setNameFor([&](const std::string& id) {
    ++calls;
    return id == "s1" ? std::string("\x1b[1mFix the build\x1b[0m  ") : std::string();
  });
  n->setProviderFor([&](const std::string& id) { return id == "s1" ? std::string("claude") : std::string(); });
  EXPECT_EQ(n->displayName("s1"), "Fix the build");
  EXPECT_EQ(n->displayName("nope"), "");
  EXPECT_EQ(n->displayName(""), "");
  auto e = info(*n, "s1");
  EXPECT_EQ(e->SessionName, "Fix the build");
  EXPECT_EQ(e->Provider, "claude");
  calls = 0;
  // An event without a session does not ask the name callback at all, and its JSON has neither a
  // name nor a provider.
  auto g = n->emitTagged("", "security", "new address", "", "", "", 0);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(encodeEvent(*g).find("session_name"), std::string::npos);
  EXPECT_EQ(encodeEvent(*g).find("provider"), std::string::npos);
  auto r = n->emitReply("s1", "pc", "given name", "sum");
  EXPECT_EQ(r->SessionName, "given name");
  EXPECT_EQ(r->Provider, "claude");
}

TEST_F(NotifierTest, Resolvers) {
  auto n = make();
  auto sub = n->subscribe();
  Event dev;
  dev.Kind = "device";
  dev.DeviceID = "d1";
  dev.Risk = "high";
  Event devEv = n->emitApprovalEvent(dev, 0s);
  auto sec = n->emitTagged("", "security", "x", "", "", "", 0);
  Event a;
  a.Session = "s1";
  n->emitApprovalEvent(a, 0s);
  auto s1info = info(*n, "s1");
  drain(sub);

  // Empty ids never reach the global events.
  n->resolve("");
  n->resolveAttention("");
  n->resolveDevice("", "deny");
  // Still open are the device approval, the security event, and the approval and info of s1. The
  // first two have an empty session, which an empty id must not match.
  EXPECT_EQ(n->list().size(), 4u);

  n->resolveAttention("s1");
  EXPECT_TRUE(n->hasPendingApproval("s1"));
  EXPECT_TRUE(n->eventByID(s1info->ID)->Resolved);
  // Unlike resolveAttention, resolve ends the session's approvals as well.
  n->resolve("s1");
  EXPECT_FALSE(n->hasPendingApproval("s1"));
  EXPECT_EQ(n->approvalCount("s1"), 1);  // resolved ones still count
  EXPECT_TRUE(drain(sub).empty());       // silent

  // This resolver announces, unlike the ones above, and the first decision is final: the later
  // deny changes nothing.
  n->resolveDevice("d1", "approve");
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, devEv.ID);
  EXPECT_EQ(got[0].Decision, "approve");
  n->resolveDevice("d1", "deny");  // already resolved: unchanged, not announced
  EXPECT_EQ(n->eventByID(devEv.ID)->Decision, "approve");
  EXPECT_TRUE(drain(sub).empty());

  EXPECT_TRUE(n->resolveID(sec->ID));
  EXPECT_TRUE(n->resolveID(sec->ID));  // already resolved: still found
  EXPECT_FALSE(n->resolveID("e-unknown"));
  EXPECT_TRUE(n->list().empty());

  n->markHookManaged("");
  n->markHookManaged("s9");
  EXPECT_TRUE(n->isHookManaged("s9"));
  EXPECT_FALSE(n->isHookManaged(""));
}

// Every keystroke resolves its session's attention events: each one raised
// after the last keystroke, however it came and whatever ended the ones
// before it, and none of another session's.
TEST_F(NotifierTest, EachKeystrokeResolvesTheAttentionRaisedSinceTheLast) {
  auto n = make(0s, 0s);
  auto open = [&](const std::string& session) {
    size_t k = 0;
    for (const auto& e : n->list())
      if (e.Session == session) ++k;
    return k;
  };
  n->resolveAttention("s1");  // nothing raised yet
  info(*n, "s1");
  info(*n, "s2");
  n->resolveAttention("s1");
  EXPECT_EQ(open("s1"), 0u);
  EXPECT_EQ(open("s2"), 1u);

  ASSERT_TRUE(info(*n, "s1", "again"));
  n->resolveAttention("s1");
  EXPECT_EQ(open("s1"), 0u);

  // Ended by the session's end, then raised again.
  info(*n, "s1", "third");
  // Ends the third event by another way than a keystroke; the question raised after it must still
  // be resolved by the next resolveAttention.
  n->resolve("s1");
  ASSERT_TRUE(n->emitQuestion("s1", "pc", "S", "q?"));
  EXPECT_EQ(open("s1"), 1u);
  n->resolveAttention("s1");
  EXPECT_EQ(open("s1"), 0u);
  EXPECT_EQ(open("s2"), 1u);
}

TEST_F(NotifierTest, SessionHooksReachTheNotifier) {
  auto n = make();
  // sessionHooks gives access to hooks shared by the whole process, and auto takes a copy of them.
  // The installed ones reach n, which is gone after this test, so the copy is put back on the last
  // line.
  auto saved = session::sessionHooks();
  installSessionHooks(*n);
  info(*n, "s1");
  ASSERT_TRUE(session::sessionHooks().resolveAttention);
  ASSERT_TRUE(session::sessionHooks().emitLifecycle);
  session::sessionHooks().resolveAttention("s1");
  EXPECT_TRUE(n->list().empty());
  session::sessionHooks() = saved;
}
