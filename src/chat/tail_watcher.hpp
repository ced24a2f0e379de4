#pragma once
// The transcript tail watcher: one per watched session, polling the file's
// size and modification time while somebody listens, and handing each
// listener small hints ("the transcript now has so many complete lines, and
// was or was not rewritten"). Listeners read the turns themselves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/bounded_queue.hpp"
#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace chat {

struct chatTailHint {
  std::string sessionID;
  int64_t lines = 0;   // complete lines (ending in a line feed)
  bool reset = false;  // rewritten, truncated or fewer lines: reload
  util::WallTime at{};
};

// {"session_id", "lines", "reset", "at"}.
ordered_json toJSON(const chatTailHint& h);

inline constexpr size_t kTailQueueCapacity = 4;
using chatTailQueue = util::BoundedQueue<chatTailHint>;

struct chatTailSubscription {
  std::shared_ptr<chatTailQueue> queue;  // closed when the watcher is replaced
  std::function<void()> unsubscribe;     // may be called more than once
};

struct ChatTailTiming {
  std::chrono::milliseconds poll{200};     // how often a watched file is looked at
  std::chrono::milliseconds idle{120000};  // a watcher without listeners ends after this
};

// Tests only: `afterLookup` runs in subscribe between its first look at the
// registry and the subscription itself (where a watcher may leave),
// `watcherStart` on a new watcher's thread before its first look at the
// file. Empty members: nothing runs.
struct ChatTailTestHooks {
  std::function<void()> afterLookup, watcherStart;
};

struct chatTailRegistry;

// A set of watchers, at most one per session id, all with one timing. The
// routes use chatTails(); a test makes its own.
class ChatTails {
 public:
  explicit ChatTails(ChatTailTiming timing = {});
  // Ends every watcher (closing their queues) and waits a short while for
  // their threads.
  ~ChatTails();
  ChatTails(const ChatTails&) = delete;
  ChatTails& operator=(const ChatTails&) = delete;

  // Subscribes to the session's watcher, starting one (or replacing one that
  // watches another path) as needed.
  chatTailSubscription subscribe(const std::string& sessionID, const std::string& path);
  // The subscriber count of the session's registered watcher (-1 when none
  // is registered).
  int subscribers(const std::string& sessionID);
  void setTestHooks(ChatTailTestHooks hooks);

 private:
  std::shared_ptr<chatTailRegistry> reg_;
};

// The process's watchers, with the product's timing.
ChatTails& chatTails();

}  // namespace chat
