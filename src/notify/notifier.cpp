/*
 * Turns reports about sessions into events, keeps the recent ones in a bounded list, and hands
 * them to live subscribers and push channels. An emit call looks up names first, then under mu_
 * decides whether the event is dropped, merged into an open one or recorded, and queues the push
 * once the lock is released. Each channel has its own worker thread, so slow sending holds up
 * neither the caller nor another channel. mu_ guards the event list, the per-session times and the
 * attention records, while cbMu_ guards just the two lookup callbacks. Methods whose names end in
 * Locked expect the caller to hold mu_.
 */
#include "notify/notifier.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "net/event_loop.hpp"
#include "notify/excerpts.hpp"
#include "notify/lifecycle.hpp"
#include "notify/push_channels.hpp"
#include "notify/wake.hpp"
#include "session/hooks.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/ledger.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace notify {
namespace {

using namespace std::chrono_literals;

// A done within this window after a reply is swallowed, and replies and
// questions within it after a done are dropped.
constexpr auto kDoneWindow = 15s;
// An approval within this window after a question is not pushed.
constexpr auto kQuestionWindow = 25s;
// Used when the caller gives a time to live of zero or less.
constexpr auto kDefaultApprovalTTL = 120s;
constexpr auto kExpiryEvery = 2s;

// A cool-down in whole seconds: a decimal integer of 0 or more, else the
// default. Absurdly large values are capped so time arithmetic cannot
// overflow (a billion seconds is already "never again" in practice).
std::chrono::seconds cooldownFromEnv(const char* name, std::chrono::seconds def) {
  // So "0" gives zero, which the emit calls take as no cool-down, "-5" and "abc" give the default,
  // and "5000000000" becomes 1000000000.
  auto v = util::parseInt(env::get(name));
  if (!v || *v < 0) return def;
  return std::chrono::seconds(std::min<int64_t>(*v, 1'000'000'000));
}

}  // namespace

NotifierConfig notifierConfigFromEnv() {
  NotifierConfig c;
  c.replyCooldown = cooldownFromEnv("QZ_REPLY_COOLDOWN_SECONDS", 30s);
  // An unset question cool-down follows the reply one: with QZ_REPLY_COOLDOWN_SECONDS at 60 and
  // nothing else set, both are 60 s.
  c.questionCooldown = cooldownFromEnv("QZ_QUESTION_COOLDOWN_SECONDS", c.replyCooldown);
  c.includeSummary = env::get("QZ_NOTIFY_INCLUDE_SUMMARY") == "1";
  // The values are used as they are, not trimmed; the wake push trims its own.
  if (std::string url = env::get("QZ_WEBHOOK_URL"); !url.empty())
    c.channels.push_back(std::make_shared<webhookChannel>(url));
  if (std::string token = env::get("QZ_TELEGRAM_TOKEN"); !token.empty())
    c.channels.push_back(std::make_shared<telegramChannel>(token, env::get("QZ_TELEGRAM_CHAT")));
  {
    std::string url = env::get("QZ_NTFY_URL"), topic = env::get("QZ_NTFY_TOPIC");
    if (!url.empty() && !topic.empty()) c.channels.push_back(std::make_shared<ntfyChannel>(url, topic));
  }
  if (!tarvikNtfyURL().empty() && !tarvikPushOff())
    c.channels.push_back(std::make_shared<wakePublisher>(tarvikNtfyURL(), processWakeTopics));
  return c;
}

// The prefix keeps the ids of different runs apart, since seq_ counts within one notifier only. It
// is "e" and 20 hex digits from 10 random bytes; if the random source throws, the time in
// nanoseconds and the process id, both in hex, take their place.
std::string newEventPrefix() {
  try {
    return "e" + util::hexEncode(util::randomBytes(10));
  } catch (const std::exception&) {
    return util::sprintf("e%llx-%llx", static_cast<unsigned long long>(util::unixNanos(util::now())),
                         static_cast<unsigned long long>(::getpid()));
  }
}

notifier::notifier(NotifierConfig cfg)
    : eventPrefix_(newEventPrefix()),
      replyCooldown_(cfg.replyCooldown),
      questionCooldown_(cfg.questionCooldown),
      includeSummary_(cfg.includeSummary) {
  // One worker per channel with a bounded queue: a flood of events costs at
  // most a full queue per channel, never a thread per event.
  for (auto& ch : cfg.channels) {
    if (!ch) continue;
    auto w = std::make_unique<Worker>();
    w->ch = ch;
    // The worker lives on the heap, so this pointer stays good when the unique_ptr moves into
    // workers_, by which time the thread may already be running.
    Worker* raw = w.get();
    w->thread = std::jthread(util::guarded("notifier channel", [raw](std::stop_token st) {
      while (!st.stop_requested()) {
        auto ev = raw->queue.take();
        // Looking at the stop flag again after take() keeps an event that was still queued at
        // shutdown from being sent.
        if (!ev || st.stop_requested()) break;
        try {
          raw->ch->send(*ev);
        } catch (...) {
          // A channel's failure never reaches the notifier.
        }
      }
    }));
    workers_.push_back(std::move(w));
  }
  if (cfg.startExpiry)
    expiry_ = net::Ticker::every(net::LoopPool::shared().bulk(), kExpiryEvery, [this] { expireOnce(); });
}

notifier::~notifier() {
  // The ticker's callback holds a bare this, so the ticker is stopped before the rest is taken
  // down.
  if (expiry_) expiry_->stop();
  for (auto& w : workers_) {
    // Stop comes before close, so a worker that wakes because its queue closed finds the flag
    // already set.
    w->thread.request_stop();
    w->queue.close();
  }
  // Joining waits for a second pass so that the workers wind down side by side: three channels
  // with 5 s left in send() cost about 5 s, not 15.
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

void notifier::setNameFor(SessionText fn) {
  std::lock_guard lk(cbMu_);
  nameFor_ = std::move(fn);
}

void notifier::setProviderFor(SessionText fn) {
  std::lock_guard lk(cbMu_);
  providerFor_ = std::move(fn);
}

// Gives "" for an empty session or while no callback is set. The callback is copied under cbMu_
// and called after the lock is released, so a slow one blocks no setter, and one that itself sets
// a callback cannot deadlock. providerOf works the same way.
std::string notifier::displayName(const std::string& session) const {
  if (session.empty()) return "";
  SessionText fn;
  {
    std::lock_guard lk(cbMu_);
    fn = nameFor_;
  }
  if (!fn) return "";
  return ansiExcerpt(fn(session), 60);
}

std::string notifier::providerOf(const std::string& session) const {
  if (session.empty()) return "";
  SessionText fn;
  {
    std::lock_guard lk(cbMu_);
    fn = providerFor_;
  }
  if (!fn) return "";
  return fn(session);
}

std::string notifier::nextIDLocked() { return eventPrefix_ + "-" + std::to_string(++seq_); }

void notifier::offerLocked(const Event& e) {
  // A full queue loses this event; the subscriber is not otherwise touched.
  for (const auto& q : subs_) q->tryPut(e);
}

// Adds the finished event to the end of pending_ and offers it to the subscribers. Resolved events
// stay in the list as history; once there are more than kMaxEvents the oldest go, open or not.
// attentionOpenCount_ repeats the size of attentionOpen_ for resolveAttention, which reads it
// without the lock, so a change to the set must be followed by a store.
void notifier::recordLocked(const Event& e) {
  if (!e.Resolved && !e.Session.empty() && isAttentionType(e.Type)) {
    attentionOpen_.insert(e.Session);
    attentionOpenCount_.store(attentionOpen_.size(), std::memory_order_release);
  }
  pending_.push_back(e);
  while (pending_.size() > kMaxEvents) pending_.pop_front();
  offerLocked(e);
}

// Works on a copy: the texts are removed for the channels only, while the list and the subscribers
// keep them. When a channel falls behind, its oldest waiting event makes room for the new one.
void notifier::push(const Event& e, bool includeSummary) {
  if (workers_.empty()) return;
  Event p = e;
  if (!includeSummary) {
    p.Summary.clear();
    p.ArgPreview.clear();
  }
  for (auto& w : workers_) w->queue.putDropOldest(p);
}

// False for a session without an entry, and the limit itself is outside: with n at 15 s, an entry
// 14.9 s old counts and one exactly 15 s old does not.
bool notifier::youngerThan(const std::map<std::string, Time>& m, const std::string& session, Time now,
                           std::chrono::nanoseconds n) const {
  auto it = m.find(session);
  return it != m.end() && now - it->second < n;
}

void notifier::pruneSeenLocked(Time now) {
  std::chrono::nanoseconds horizon =
      std::max<std::chrono::nanoseconds>({kDoneWindow, replyCooldown_, questionCooldown_});
  for (auto* m : {&lastDone_, &lastReply_, &lastQuestion_}) {
    std::erase_if(*m, [&](const auto& kv) { return now - kv.second > horizon; });
  }
}

// Raises an approval with an expiry time, or returns the session's open one, filled in where it
// had gaps. A merged report gets no new id, no new deadline and no push. Approvals with an empty
// session are not merged, because openApprovalLocked finds nothing for them.
Event notifier::emitApprovalEvent(Event e, std::chrono::nanoseconds ttl) {
  // These lookups run callbacks from outside the notifier, so they come before mu_ is taken; a
  // callback that called back into the notifier under the lock would deadlock.
  if (e.SessionName.empty()) e.SessionName = displayName(e.Session);
  if (e.Provider.empty()) e.Provider = providerOf(e.Session);
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultApprovalTTL;
  const auto wall = util::now();
  const auto now = util::steadyNow();
  bool withheld = false;
  bool includeSummary;
  {
    std::lock_guard lk(mu_);
    if (Event* open = openApprovalLocked(e.Session)) {
      // The same prompt reported again (by a hook after the screen, or by
      // a second hook): what the first report could not name, this one may.
      if (open->Tool.empty() && !e.Tool.empty()) {
        open->Tool = e.Tool;
        if (open->ArgPreview.empty()) open->ArgPreview = e.ArgPreview;
        offerLocked(*open);
      } else if (open->ArgPreview.empty() && !e.ArgPreview.empty() && open->Tool == e.Tool) {
        // The tool has to match, or the arguments of one tool would end up on an open approval for
        // another.
        open->ArgPreview = e.ArgPreview;
        offerLocked(*open);
      }
      return *open;
    }
    e.ID = nextIDLocked();
    e.Type = "approval";
    e.State = "waiting_approval";
    e.Created = util::rfc3339(wall);
    // Example: raised at wall time 1000.4 s with a ttl of 120 s, Expires is 1120 and the deadline
    // lies 120.6 s ahead on the steady clock, so setting the wall clock later does not move it.
    e.Expires = util::unixSeconds(wall + std::chrono::duration_cast<util::WallTime::duration>(ttl));
    // Expired once the expiry second has passed, as the wall clock would
    // count it from now.
    approvalDeadline_[e.ID] = now + (std::chrono::seconds(e.Expires + 1) - wall.time_since_epoch());
    if (!e.Session.empty()) {
      // Withholding stops only the push: the user was told of the question moments ago. The
      // approval is still recorded and offered to subscribers.
      if (youngerThan(lastQuestion_, e.Session, now, kQuestionWindow)) withheld = true;
      // The approval takes the place of the session's open questions. Each is offered again as
      // resolved, so that a subscriber can take it off its display.
      for (auto& p : pending_) {
        if (p.Type == "question" && p.Session == e.Session && !p.Resolved) {
          p.Resolved = true;
          offerLocked(p);
          withheld = true;
        }
      }
    }
    // This comes before recordLocked, so if the step asks for approvals to be resolved, the new
    // one is not yet in pending_ and stays open.
    if (!e.Session.empty()) attentionLocked(e.Session, attention::Event::ApprovalRaised, now);
    recordLocked(e);
    includeSummary = includeSummary_;
  }
  if (!withheld) push(e, includeSummary);
  return e;
}

// Records an event of a type the caller chooses. It returns nothing only for a "done" that follows
// a reply closely; a repeated approval returns the open one, without a push. An "error" is neither
// swallowed nor entered in lastDone_, so it does not silence a later reply.
std::optional<Event> notifier::emitTagged(const std::string& session, const std::string& type,
                                          const std::string& summary, const std::string& state,
                                          const std::string& parent, const std::string& agent, int depth) {
  Event e;
  e.SessionName = displayName(session);
  e.Provider = providerOf(session);
  const auto wall = util::now();
  const auto now = util::steadyNow();
  {
    std::lock_guard lk(mu_);
    if (type == "approval") {
      if (const Event* open = openApprovalLocked(session)) return *open;
    }
    if ((type == "done" || type == "error") && !session.empty()) {
      // With a reply at 0 s, a done at 10 s is swallowed but still entered in lastDone_, so
      // replies and questions are dropped until 25 s. A done at 20 s would go through.
      if (type == "done" && youngerThan(lastReply_, session, now, kDoneWindow)) {
        // The reply has already told the user: no event, no push.
        lastDone_[session] = now;
        pruneSeenLocked(now);
        return std::nullopt;
      }
      attentionOpen_.erase(session);
      attentionOpenCount_.store(attentionOpen_.size(), std::memory_order_release);
      for (auto& p : pending_)
        if (p.Session == session && !p.Resolved && isAttentionType(p.Type)) p.Resolved = true;
      if (type == "done") lastDone_[session] = now;
      pruneSeenLocked(now);
    }
    e.ID = nextIDLocked();
    e.Session = session;
    e.Type = type;
    e.Summary = summary;
    e.State = state;
    e.Parent = parent;
    e.Agent = agent;
    e.Depth = depth;
    e.Created = util::rfc3339(wall);
    if (type == "approval" && !session.empty()) attentionLocked(session, attention::Event::ApprovalRaised, now);
    recordLocked(e);
  }
  push(e, includeSummary_);
  return e;
}

// Returns nothing when the reply is dropped. A recent done is checked first and applies even when
// the cool-down is zero.
std::optional<Event> notifier::emitReply(const std::string& session, const std::string& host,
                                         const std::string& sessionName, const std::string& summary) {
  Event e;
  e.Provider = providerOf(session);
  const auto wall = util::now();
  const auto now = util::steadyNow();
  {
    std::lock_guard lk(mu_);
    if (youngerThan(lastDone_, session, now, kDoneWindow)) return std::nullopt;
    if (replyCooldown_ > std::chrono::seconds::zero() && youngerThan(lastReply_, session, now, replyCooldown_))
      return std::nullopt;
    // Only replies that go out are entered, so dropped ones do not stretch the cool-down. At 30 s,
    // replies at 0, 20 and 40 s give events at 0 and 40.
    lastReply_[session] = now;
    pruneSeenLocked(now);
    // A new reply closes the session's earlier ones, so list() shows just the latest.
    for (auto& p : pending_)
      if (p.Session == session && !p.Resolved && p.Type == "reply") p.Resolved = true;
    e.ID = nextIDLocked();
    e.Session = session;
    e.SessionName = sessionName;
    e.Type = "reply";
    e.Host = host;
    e.Summary = summary;
    e.Created = util::rfc3339(wall);
    recordLocked(e);
  }
  push(e, includeSummary_);
  return e;
}

// Like emitReply, but an open approval for the session also drops the question, because the user
// is already being asked. The time stored in lastQuestion_ serves twice: for the cool-down here
// and for holding back the push in emitApprovalEvent.
std::optional<Event> notifier::emitQuestion(const std::string& session, const std::string& host,
                                            const std::string& sessionName, const std::string& summary) {
  Event e;
  e.Provider = providerOf(session);
  const auto wall = util::now();
  const auto now = util::steadyNow();
  {
    std::lock_guard lk(mu_);
    if (youngerThan(lastDone_, session, now, kDoneWindow)) return std::nullopt;
    for (const auto& p : pending_)
      if (p.Session == session && !p.Resolved && p.Type == "approval") return std::nullopt;
    if (questionCooldown_ > std::chrono::seconds::zero() && youngerThan(lastQuestion_, session, now, questionCooldown_))
      return std::nullopt;
    lastQuestion_[session] = now;
    pruneSeenLocked(now);
    for (auto& p : pending_)
      if (p.Session == session && !p.Resolved && p.Type == "question") p.Resolved = true;
    e.ID = nextIDLocked();
    e.Session = session;
    e.SessionName = sessionName;
    e.Type = "question";
    e.State = "waiting_approval";
    e.Host = host;
    e.Summary = summary;
    e.Created = util::rfc3339(wall);
    recordLocked(e);
  }
  push(e, includeSummary_);
  return e;
}

// Goes to current subscribers only: the event gets no id, is not kept in pending_ and is not
// pushed, so whoever subscribes later does not see it.
void notifier::BroadcastActive(const std::string& session, const std::string& origin, uint64_t revision) {
  Event e;
  e.Session = session;
  e.Type = "active";
  e.Origin = origin;
  e.Revision = revision;
  e.Created = util::rfc3339(util::now());
  std::lock_guard lk(mu_);
  offerLocked(e);
}

void notifier::resolveAttention(const std::string& session) {
  // Most keystrokes come while no session has attention open: they pass
  // without the notifier's lock.
  if (session.empty() || attentionOpenCount_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(mu_);
  // recordLocked enters a session here with each open attention event, so a session not in the set
  // has none and the walk over pending_ can be skipped.
  if (attentionOpen_.erase(session) == 0) return;
  attentionOpenCount_.store(attentionOpen_.size(), std::memory_order_release);
  for (auto& p : pending_)
    if (p.Session == session && !p.Resolved && isAttentionType(p.Type)) p.Resolved = true;
}

void notifier::resolve(const std::string& session) {
  // Without this guard an empty id would close every global event, device
  // approvals included.
  if (session.empty()) return;
  std::lock_guard lk(mu_);
  attentionOpen_.erase(session);
  attentionOpenCount_.store(attentionOpen_.size(), std::memory_order_release);
  for (auto& p : pending_)
    if (p.Session == session) p.Resolved = true;
  // The flags are set first, so a step that asks for approvals to be resolved finds none left for
  // this session.
  attentionLocked(session, attention::Event::ApprovalEnded, util::steadyNow());
}

// The result points into pending_, so it may be used only while mu_ is held; callers copy the
// event before they return it.
Event* notifier::openApprovalLocked(const std::string& session) {
  if (session.empty()) return nullptr;
  for (auto& p : pending_)
    if (p.Session == session && p.Type == "approval" && !p.Resolved) return &p;
  return nullptr;
}

// Feeds one happening into the session's attention record and carries out the action that comes
// back. A session seen for the first time starts with a default record. resolveApprovalsLocked
// does not call back into this method, so one step cannot set off another.
void notifier::attentionLocked(const std::string& session, attention::Event e, Time now) {
  if (session.empty()) return;
  attention::Step st = attention::step(attention_[session], e, now);
  attention_[session] = st.next;
  if (st.action == attention::Action::ResolveApprovals) resolveApprovalsLocked(session);
  // Old records of all sessions are cleared at each step, which keeps the map small without a
  // timer of its own.
  std::erase_if(attention_, [&](const auto& kv) { return attention::forgettable(kv.second, now); });
}

// Closes the session's open approvals and offers each to the subscribers. It leaves the attention
// record alone; resolveApprovals reports the end to it separately.
void notifier::resolveApprovalsLocked(const std::string& session) {
  for (auto& p : pending_) {
    if (p.Session == session && p.Type == "approval" && !p.Resolved) {
      p.Resolved = true;
      approvalDeadline_.erase(p.ID);
      offerLocked(p);
    }
  }
}

void notifier::resolveApprovals(const std::string& session) {
  if (session.empty()) return;
  const Time now = util::steadyNow();
  std::lock_guard lk(mu_);
  resolveApprovalsLocked(session);
  attentionLocked(session, attention::Event::ApprovalEnded, now);
}

void notifier::noteScreen(const std::string& session, bool promptOnScreen) {
  if (session.empty()) return;
  const Time now = util::steadyNow();
  std::lock_guard lk(mu_);
  attentionLocked(session, promptOnScreen ? attention::Event::ScreenPrompt : attention::Event::ScreenClear, now);
}

attention::State notifier::attentionState(const std::string& session) const {
  std::lock_guard lk(mu_);
  auto it = attention_.find(session);
  return it == attention_.end() ? attention::State::Quiet : it->second.state;
}

// Device approvals are found by device id, not by session. The decision is set before the event is
// offered, so subscribers receive both together.
void notifier::resolveDevice(const std::string& deviceID, const std::string& decision) {
  if (deviceID.empty()) return;
  std::lock_guard lk(mu_);
  for (auto& p : pending_) {
    if (p.Type == "approval" && p.DeviceID == deviceID && !p.Resolved) {
      p.Resolved = true;
      p.Decision = decision;
      offerLocked(p);
    }
  }
}

// True means the id is still in the list, even if the event was resolved before, so a repeated
// call succeeds as well. False means it is unknown or has been pushed out by newer events.
bool notifier::resolveID(const std::string& id) {
  std::lock_guard lk(mu_);
  for (auto& p : pending_) {
    if (p.ID == id) {
      p.Resolved = true;
      if (p.Type == "approval") attentionLocked(p.Session, attention::Event::ApprovalEnded, util::steadyNow());
      return true;
    }
  }
  return false;
}

std::vector<Event> notifier::list() const { return snapshot(false); }

std::vector<Event> notifier::snapshot(bool all) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  out.reserve(pending_.size());
  for (const auto& p : pending_)
    if (all || !p.Resolved) out.push_back(p);
  return out;
}

std::optional<Event> notifier::eventByID(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& p : pending_)
    if (p.ID == id) return p;
  return std::nullopt;
}

// Counts resolved approvals too, as far as pending_ still holds them; hasPendingApproval is the
// one that looks at open ones only.
int notifier::approvalCount(const std::string& session) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& p : pending_)
    if (p.Session == session && p.Type == "approval") ++n;
  return n;
}

bool notifier::hasPendingApproval(const std::string& session) const {
  std::lock_guard lk(mu_);
  for (const auto& p : pending_)
    if (p.Session == session && p.Type == "approval" && !p.Resolved) return true;
  return false;
}

void notifier::markHookManaged(const std::string& session) {
  if (session.empty()) return;
  std::lock_guard lk(mu_);
  // Nothing takes a session out of this set, so the mark lasts as long as the notifier.
  hookManaged_.insert(session);
}

bool notifier::isHookManaged(const std::string& session) const {
  std::lock_guard lk(mu_);
  return hookManaged_.count(session) > 0;
}

// The queue receives only events offered from now on. A caller that also needs the earlier ones
// should subscribe first and take the snapshot second: it may then see an event twice, but misses
// none in between. subs_ shares ownership, so the queue stays until unsubscribe.
Subscription notifier::subscribe() {
  auto q = std::make_shared<EventQueue>(kSubscriberRoom);
  std::lock_guard lk(mu_);
  subs_.insert(q);
  return q;
}

void notifier::unsubscribe(const Subscription& q) {
  std::lock_guard lk(mu_);
  // Closes the queue only if it was still registered, so a second call does nothing.
  if (subs_.erase(q)) q->close();
}

size_t notifier::subscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

// Runs from the ticker every 2 s and resolves overdue approvals with the decision "expired".
// Approvals without an expiry time are passed over and stay open until something else resolves
// them.
void notifier::expireOnce() {
  const int64_t nowUnix = util::unixSeconds(util::now());
  const Time now = util::steadyNow();
  std::lock_guard lk(mu_);
  std::set<std::string> waiting;
  for (auto& p : pending_) {
    if (p.Type != "approval" || p.Resolved || p.Expires <= 0) continue;
    // Both ways agree on the moment: with Expires at 1120, the approval is over from second 1121
    // on.
    auto d = approvalDeadline_.find(p.ID);
    // An approval that did not come through emitApprovalEvent has only its
    // wall-clock expiry.
    bool expired = d != approvalDeadline_.end() ? now >= d->second : p.Expires < nowUnix;
    if (!expired) {
      waiting.insert(p.ID);
      continue;
    }
    p.Resolved = true;
    p.Decision = "expired";
    // This may walk pending_ again inside the loop, which is fine because it changes flags and
    // neither adds nor removes events.
    attentionLocked(p.Session, attention::Event::ApprovalEnded, now);
    offerLocked(p);
  }
  // Also drops the deadlines of approvals that were resolved elsewhere or have left pending_, as
  // neither kind is in waiting.
  std::erase_if(approvalDeadline_, [&](const auto& kv) { return !waiting.contains(kv.first); });
}

std::shared_ptr<notifier> newNotifier() { return std::make_shared<notifier>(notifierConfigFromEnv()); }

// Replaces the session hooks with ones bound to this notifier. They hold it by reference, so it
// must outlive every call through them.
void installSessionHooks(notifier& n) {
  auto& h = session::sessionHooks();
  h.resolveAttention = [&n](const std::string& id) { n.resolveAttention(id); };
  h.emitLifecycle = emitSkarvelLifecycle;
  // The run ledger's close line carries the session's approval count.
  h.approvalCount = [&n](const std::string& id) { return (int64_t)n.approvalCount(id); };
}

void connectManager(notifier& n, session::Manager& m) {
  // A weak pointer keeps the notifier from holding the manager alive; once the manager is gone,
  // names and providers come back empty. The manager has to be owned by a shared_ptr already, or
  // the weak pointer is empty from the start.
  std::weak_ptr<session::Manager> weak = m.weak_from_this();
  n.setNameFor([weak](const std::string& id) {
    auto mgr = weak.lock();
    return mgr ? mgr->nameFor(id) : std::string();
  });
  n.setProviderFor([weak](const std::string& id) {
    auto mgr = weak.lock();
    return mgr ? mgr->providerFor(id) : std::string();
  });
}

namespace {

// The process notifier once it is made.
std::atomic<notifier*> processInstance{nullptr};

// The session hooks that reach the process notifier are in place before
// `main`, before any thread can read them, and do nothing until it is made:
// assigning them when it is made would race with a session already writing.
[[maybe_unused]] const bool processHooksInstalled = [] {
  auto& h = session::sessionHooks();
  h.resolveAttention = [](const std::string& id) {
    if (auto* n = processInstance.load(std::memory_order_acquire)) n->resolveAttention(id);
  };
  h.emitLifecycle = [](const std::string& event, const std::string& workspace, const std::string& sessionId,
                       const std::string& shell) {
    // The report itself does not need the notifier; the check keeps sessions silent until the
    // process has made one.
    if (processInstance.load(std::memory_order_acquire)) emitSkarvelLifecycle(event, workspace, sessionId, shell);
  };
  h.approvalCount = [](const std::string& id) -> int64_t {
    auto* n = processInstance.load(std::memory_order_acquire);
    return n ? int64_t(n->approvalCount(id)) : 0;
  };
  return true;
}();

}  // namespace

notifier& processNotifier() {
  // Made once and never destroyed, on purpose: its workers may be inside a
  // push when the process exits, and nothing must wait for them then. The
  // owning pointer itself stays referenced from static storage for the whole
  // process, so the object is alive (not leaked) until the process ends.
  static std::shared_ptr<notifier>* const holder = [] {
    auto* h = new std::shared_ptr<notifier>(newNotifier());
    // Stored only after the constructor has finished. The release pairs with the acquire loads in
    // the hooks, so they see either null or a complete notifier.
    processInstance.store(h->get(), std::memory_order_release);
    return h;
  }();
  return **holder;
}

}  // namespace notify
