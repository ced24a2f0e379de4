#pragma once
// The notifier: the process-wide hub of attention events. It numbers each
// event, keeps the newest 200, hands copies at once to every live subscriber,
// and posts them to the configured push channels on background workers. It
// de-duplicates and spaces out the events of chatty sessions, resolves them
// when the user acts, and expires unanswered approvals.
//
// Its lock is the innermost lock of the program: while it is held nothing
// else is locked (beyond the subscriber queues' own short internal locks), no
// input or output happens and no callback runs. The session callbacks
// (`nameFor`, `providerFor`) are called before the lock is taken, so no thread
// may emit an event while it holds the session manager's lock or a session's
// lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/ticker.hpp"
#include "notify/attention_states.hpp"
#include "notify/event.hpp"
#include "util/bounded_queue.hpp"
#include "util/clock.hpp"

namespace session {
class Manager;
}

namespace notify {

// A push channel. `send` runs on the channel's own worker thread and may
// block as long as the channel's own time-out allows.
class channel {
 public:
  virtual ~channel() = default;
  virtual void send(const Event& e) = 0;
};

// A subscriber: a queue of copies of events, room for 16.
using EventQueue = util::BoundedQueue<Event>;
using Subscription = std::shared_ptr<EventQueue>;

inline constexpr size_t kMaxEvents = 200;
inline constexpr size_t kSubscriberRoom = 16;
// Events waiting for one push channel; a flood drops the oldest.
inline constexpr size_t kChannelQueueRoom = 64;

struct NotifierConfig {
  std::chrono::seconds replyCooldown{30};
  std::chrono::seconds questionCooldown{30};
  bool includeSummary = false;
  // In push order: webhook, Telegram, ntfy, wake push.
  std::vector<std::shared_ptr<channel>> channels;
  // The expiry every 2 s (tests may drive `expireOnce` themselves).
  bool startExpiry = true;
};

// The settings `newNotifier` reads from the environment, channels included.
NotifierConfig notifierConfigFromEnv();

class notifier {
 public:
  explicit notifier(NotifierConfig cfg);
  ~notifier();
  notifier(const notifier&) = delete;
  notifier& operator=(const notifier&) = delete;

  // Session callbacks: the session's title and its harness's provider. Set
  // by whoever creates the session manager; empty text for unknown ids.
  using SessionText = std::function<std::string(const std::string& sessionId)>;
  void setNameFor(SessionText fn);
  void setProviderFor(SessionText fn);

  const std::string& eventPrefix() const { return eventPrefix_; }

  // Emitters: each records, announces and pushes one event and returns a
  // copy, or nothing when a de-duplication rule suppressed it. A harness
  // shows one permission prompt at a time: an approval of a session that
  // still has an unresolved one is that same prompt reported again (Claude
  // Code reports one prompt through two hooks), so the open approval is
  // returned and nothing new is recorded or pushed.
  Event emitApprovalEvent(Event e, std::chrono::nanoseconds ttl);
  std::optional<Event> emitTagged(const std::string& session, const std::string& type, const std::string& summary,
                                  const std::string& state, const std::string& parent, const std::string& agent,
                                  int depth);
  std::optional<Event> emitReply(const std::string& session, const std::string& host, const std::string& sessionName,
                                 const std::string& summary);
  std::optional<Event> emitQuestion(const std::string& session, const std::string& host, const std::string& sessionName,
                                    const std::string& summary);
  // A change of the active session: announced to subscribers only.
  void BroadcastActive(const std::string& session, const std::string& origin, uint64_t revision);

  // Resolvers.
  void resolveAttention(const std::string& session);
  void resolve(const std::string& session);
  // The harness of the session has moved past its prompt (answered or
  // cancelled at the PC): its open approvals are resolved and announced.
  void resolveApprovals(const std::string& session);
  void resolveDevice(const std::string& deviceID, const std::string& decision);
  bool resolveID(const std::string& id);

  // Queries (copies).
  std::vector<Event> list() const;
  std::vector<Event> snapshot(bool all) const;
  std::optional<Event> eventByID(const std::string& id) const;
  int approvalCount(const std::string& session) const;
  bool hasPendingApproval(const std::string& session) const;
  std::string displayName(const std::string& session) const;

  // Sessions whose harness reports through hooks.
  void markHookManaged(const std::string& session);
  bool isHookManaged(const std::string& session) const;

  Subscription subscribe();
  void unsubscribe(const Subscription& q);
  size_t subscriberCount() const;

  // One expiry pass (the expiry thread runs one every 2 s).
  void expireOnce();

  // What the screen watcher saw on a session's screen: a prompt waiting
  // for the user, or none. The session's attention machine decides; an
  // approval whose prompt was on the screen and is gone has been answered,
  // and ends.
  void noteScreen(const std::string& session, bool promptOnScreen);
  // The state of a session's attention machine (tests, diagnostics).
  attention::State attentionState(const std::string& session) const;

 private:
  struct Worker {
    std::shared_ptr<channel> ch;
    EventQueue queue{kChannelQueueRoom};
    std::jthread thread;
  };
  using Time = util::SteadyTime;

  std::string providerOf(const std::string& session) const;
  std::string nextIDLocked();
  void offerLocked(const Event& e);
  void recordLocked(const Event& e);
  Event* openApprovalLocked(const std::string& session);
  void resolveApprovalsLocked(const std::string& session);
  // Feeds an event to the session's attention machine and carries out its
  // action.
  void attentionLocked(const std::string& session, attention::Event e, Time now);
  void push(const Event& e, bool includeSummary);
  void pruneSeenLocked(Time now);
  bool youngerThan(const std::map<std::string, Time>& m, const std::string& session, Time now,
                   std::chrono::nanoseconds n) const;

  const std::string eventPrefix_;
  const std::chrono::seconds replyCooldown_;
  const std::chrono::seconds questionCooldown_;
  const bool includeSummary_;

  mutable std::mutex cbMu_;  // guards the callbacks only; never nested
  SessionText nameFor_, providerFor_;

  mutable std::mutex mu_;
  std::deque<Event> pending_;
  uint64_t seq_ = 0;
  std::set<Subscription> subs_;
  std::map<std::string, Time> lastDone_, lastReply_, lastQuestion_;
  // When each expiring approval (by id) expires on the steady clock: the
  // shown "Expires" is wall time, but a clock step must not expire an
  // approval early or keep it waiting.
  std::map<std::string, Time> approvalDeadline_;
  std::set<std::string> hookManaged_;
  // Sessions that may have an attention event open: every keystroke asks
  // to resolve its session's, and most have none, found without a walk of
  // the events. One may stay after its events were resolved one by one,
  // until the session's next keystroke or its end.
  std::set<std::string> attentionOpen_;
  std::atomic<size_t> attentionOpenCount_{0};  // its size, read without the lock
  // Each session's attention machine (its permission prompt: approval open
  // or not, prompt seen or not); quiet ones are forgotten after a while.
  std::map<std::string, attention::Memory> attention_;

  std::vector<std::unique_ptr<Worker>> workers_;  // fixed after construction
  std::shared_ptr<net::Ticker> expiry_;
};

// Builds the notifier from the environment and starts its expiry.
std::shared_ptr<notifier> newNotifier();
// The prefix of event ids: "e" and 20 hex digits of randomness.
std::string newEventPrefix();

// The process's one notifier, made by `newNotifier` on first use; its
// making also installs the session layer's slots (resolveAttention and the
// lifecycle posts).
notifier& processNotifier();
// Fills the session layer's registration slots with this notifier: typed
// input resolves attention, lifecycle posts, and the run ledger's close line
// with the session's approval count.
void installSessionHooks(notifier& n);
// Points the notifier's session callbacks (`nameFor`, `providerFor`) at a
// session manager; they answer empty text once the manager is gone. The
// agent's start-up calls it for the process's manager.
void connectManager(notifier& n, session::Manager& m);

}  // namespace notify
