#include "chat/tail_watcher.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "chat/line_index.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace chat {
namespace {

using Steady = std::chrono::steady_clock;

// What one look at the file shows: enough to tell growth, shrinking, an
// in-place rewrite (same size, new time) and a replacement (new inode).
struct fileLook {
  int64_t size = 0;
  struct timespec mtime {};
  uint64_t dev = 0, ino = 0;
};

std::optional<fileLook> examine(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fileLook{int64_t(st.st_size), st.st_mtim, uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Complete lines only: a harness half-way through writing a record has not
// added a turn yet.
std::optional<int64_t> completeLines(const std::string& path) {
  chatLineIndexRead r = chatLineIndexFor(path);
  if (!r.error.empty()) return std::nullopt;
  return r.index.lines;
}

// What the watcher compares its first poll with.
struct baseline {
  std::optional<fileLook> look;
  int64_t lines = 0;
};

baseline takeBaseline(const std::string& path) {
  baseline b;
  b.look = examine(path);
  if (b.look) {
    if (auto n = completeLines(path)) b.lines = *n;
  }
  return b;
}

class chatTailWatcher;

}  // namespace

// One ChatTails' state, held by its watchers' threads as long as they run.
struct chatTailRegistry {
  explicit chatTailRegistry(ChatTailTiming t) : timing(t) {}
  const ChatTailTiming timing;
  // Session id to its watcher, and the watcher threads still running. Lock
  // order: this mutex before any watcher's own.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<chatTailWatcher>> watchers;
  int running = 0;
  std::condition_variable ended;

  std::mutex hooksMu;
  ChatTailTestHooks hooks;
  ChatTailTestHooks testHooks() {
    std::lock_guard lk(hooksMu);
    return hooks;
  }
};

namespace {

class chatTailWatcher : public std::enable_shared_from_this<chatTailWatcher> {
 public:
  chatTailWatcher(std::shared_ptr<chatTailRegistry> reg, std::string id, std::string path, std::optional<baseline> base)
      : reg_(std::move(reg)), id_(std::move(id)), path_(std::move(path)), base_(std::move(base)) {}

  const std::string& path() const { return path_; }

  bool stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }

  // Under the registry lock.
  void start() {
    ++reg_->running;
    try {
      std::thread(util::guarded("chat tail watcher", [self = shared_from_this()] {
        struct counted {
          chatTailRegistry& reg;
          ~counted() {
            std::lock_guard lk(reg.mu);
            --reg.running;
            reg.ended.notify_all();
          }
        } c{*self->reg_};
        self->run();
      })).detach();
    } catch (...) {
      --reg_->running;
      throw;
    }
  }

  // Ends the watcher and closes every subscriber queue, which ends their
  // streams; their clients reconnect to whatever replaced it.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopLocked();
    }
    cv_.notify_all();
  }

  // Adds a queue, or nothing when the watcher has stopped (the caller then
  // makes a new watcher). Called under the registry lock.
  bool addLocked(const std::shared_ptr<chatTailQueue>& q) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    subs_.insert(q);
    lastSeen_ = Steady::now();
    return true;
  }

  void remove(const std::shared_ptr<chatTailQueue>& q) {
    std::lock_guard lk(mu_);
    if (subs_.erase(q)) q->close();
  }

  int subscribers() {
    std::lock_guard lk(mu_);
    return int(subs_.size());
  }

 private:
  void stopLocked() {
    stopped_ = true;
    for (const auto& q : subs_) q->close();
    subs_.clear();
  }

  // Offers the hint to every subscriber without waiting: a queue that is
  // full (its client stopped reading) loses this one, and the next hint
  // carries the current count anyway.
  void emit(const chatTailHint& h) {
    std::lock_guard lk(mu_);
    for (const auto& q : subs_) q->tryPut(h);
  }

  // Whether the watcher should end now that its loop found nobody listening
  // for long enough. Decided under the registry lock and then its own, so a
  // subscriber that arrived meanwhile is never left on a watcher that has
  // gone: either it is seen here (and the watcher stays), or it subscribes
  // after the watcher left the registry and gets a new one.
  bool leave(bool alreadyStopped) {
    std::lock_guard reg(reg_->mu);
    {
      std::lock_guard lk(mu_);
      if (!alreadyStopped && !stopped_ && !subs_.empty()) return false;
      stopLocked();
    }
    auto it = reg_->watchers.find(id_);
    if (it != reg_->watchers.end() && it->second.get() == this) reg_->watchers.erase(it);
    return true;
  }

  // Polls while anybody listens. Never holds `mu_` while looking at or
  // counting the file, so a slow disk never holds up a subscriber.
  void run() {
    if (auto hook = reg_->testHooks().watcherStart) hook();
    baseline b = base_ ? std::move(*base_) : takeBaseline(path_);
    std::optional<fileLook> seen = b.look;
    int64_t lines = b.lines;
    for (;;) {
      bool stopped;
      size_t nsubs;
      Steady::time_point lastSeen;
      {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, reg_->timing.poll, [&] { return stopped_; });
        stopped = stopped_;
        nsubs = subs_.size();
        lastSeen = lastSeen_;
      }
      if (stopped) {
        leave(true);
        return;
      }
      if (nsubs == 0) {
        if (Steady::now() - lastSeen > reg_->timing.idle && leave(false)) return;
        continue;
      }
      auto look = examine(path_);
      if (!look) continue;
      bool grew = !seen ? look->size > 0 : look->size > seen->size;
      bool shrank = seen && look->size < seen->size;
      bool touched = seen && look->size == seen->size && !sameTime(look->mtime, seen->mtime);
      // A file renamed over the old one is a rewrite even when it is longer.
      bool replaced = seen && (look->ino != seen->ino || look->dev != seen->dev);
      seen = look;
      if (!grew && !shrank && !touched && !replaced) continue;
      auto n = completeLines(path_);
      if (!n) continue;
      int64_t prev = lines;
      lines = *n;
      if (lines == prev && !shrank && !touched && !replaced) continue;
      emit(chatTailHint{id_, lines, shrank || touched || replaced || lines < prev, util::now()});
    }
  }

  const std::shared_ptr<chatTailRegistry> reg_;
  const std::string id_;
  const std::string path_;
  std::optional<baseline> base_;  // read by run() only
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<chatTailQueue>> subs_;
  bool stopped_ = false;
  Steady::time_point lastSeen_ = Steady::now();
};

}  // namespace

ordered_json toJSON(const chatTailHint& h) {
  ordered_json o;
  o["session_id"] = h.sessionID;
  o["lines"] = h.lines;
  o["reset"] = h.reset;
  o["at"] = util::rfc3339Nano(h.at);
  return o;
}

ChatTails::ChatTails(ChatTailTiming timing) : reg_(std::make_shared<chatTailRegistry>(timing)) {}

ChatTails::~ChatTails() {
  std::vector<std::shared_ptr<chatTailWatcher>> all;
  {
    std::lock_guard reg(reg_->mu);
    for (auto& [id, w] : reg_->watchers) all.push_back(w);
  }
  for (auto& w : all) w->stop();
  // A thread still looking at a slow file ends on its own later: it holds
  // the registry it touches.
  std::unique_lock reg(reg_->mu);
  reg_->ended.wait_for(reg, std::chrono::seconds(10), [&] { return reg_->running == 0; });
}

ChatTails& chatTails() {
  // Never destroyed: its watchers may run until the process ends.
  static ChatTails* tails = new ChatTails();
  return *tails;
}

chatTailSubscription ChatTails::subscribe(const std::string& sessionID, const std::string& path) {
  auto q = std::make_shared<chatTailQueue>(kTailQueueCapacity);
  // A new watcher gets its first look at the file here, before the caller
  // tells its client that it is listening: a line written between that
  // "ready" and the watcher's own first poll would otherwise be counted as
  // already known and never hinted. Taken outside the registry lock, so a
  // first count of a large file holds up no other session.
  std::optional<baseline> base;
  std::shared_ptr<chatTailWatcher> w;
  for (;;) {
    bool needBase = false;
    {
      std::lock_guard reg(reg_->mu);
      auto it = reg_->watchers.find(sessionID);
      needBase = !base && (it == reg_->watchers.end() || it->second->path() != path || it->second->stopped());
    }
    if (needBase) base = takeBaseline(path);
    if (auto hook = reg_->testHooks().afterLookup) hook();
    std::lock_guard reg(reg_->mu);
    auto it = reg_->watchers.find(sessionID);
    if (it != reg_->watchers.end()) {
      w = it->second;
      if (w->path() != path) {
        w->stop();
        w.reset();
      }
    }
    if (w && w->addLocked(q)) break;
    // The watcher that was there left meanwhile: a new one needs its first
    // look taken here too, so go round once more for it.
    if (!base) {
      w.reset();
      continue;
    }
    w = std::make_shared<chatTailWatcher>(reg_, sessionID, path, std::move(base));
    reg_->watchers[sessionID] = w;
    w->addLocked(q);
    try {
      w->start();
    } catch (const std::system_error& e) {
      // No polling thread: end the stream at once rather than leave it
      // waiting for hints that never come.
      util::logf("chat tail watcher: %s", e.what());
      w->stop();
      reg_->watchers.erase(sessionID);
    }
    break;
  }
  std::weak_ptr<chatTailWatcher> weak = w;
  return {q, [weak, q] {
            if (auto w = weak.lock()) w->remove(q);
            else q->close();
          }};
}

int ChatTails::subscribers(const std::string& sessionID) {
  std::shared_ptr<chatTailWatcher> w;
  {
    std::lock_guard reg(reg_->mu);
    auto it = reg_->watchers.find(sessionID);
    if (it == reg_->watchers.end()) return -1;
    w = it->second;
  }
  return w->subscribers();
}

void ChatTails::setTestHooks(ChatTailTestHooks hooks) {
  std::lock_guard lk(reg_->hooksMu);
  reg_->hooks = std::move(hooks);
}

}  // namespace chat
