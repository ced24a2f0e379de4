#pragma once
// The session's console as a part: the pseudo console it runs (none while
// archived), its generation, birth and grid, the session's lifecycle, and
// the replies to terminal queries waiting to be written into it.
//
// It has two halves, each reached only through its lock's handle:
// - ConsoleState: the handle, generation, lifecycle and waiting replies. An
//   exit archives the session and ends its streams in one step, and a
//   watcher reads the lifecycle with the turn state, so this half lives in
//   the state the session lock guards (SessionState in session.hpp).
// - ConsoleGrid: the grid, behind the console's own lock (the write lock),
//   which also keeps one writer's bytes together and lets one revival run
//   at a time. SessionConsole owns that lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "session/lock_order.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"

namespace platform {
class Pty;
}  // namespace platform

namespace session {

using PtyPtr = std::shared_ptr<platform::Pty>;

// How a session's console starts out when it is made without one (a session
// built by hand, as tests and tools do): the grid, the generation, when it
// was born and the lifecycle. A session made by the manager binds its first
// console or restores an archived one instead.
struct ConsoleStart {
  int16_t cols = 0;
  int16_t rows = 0;
  int64_t epoch = 0;
  util::WallTime bornAt{};
  // A session's console is closed exactly when it is archived; a test may
  // set either alone to see what each one decides.
  bool closed = false;
  bool archived = false;
  // The console itself (none: a session without a live console).
  PtyPtr live;
};

class ConsoleState {
 public:
  explicit ConsoleState(const ConsoleStart& start = {})
      : pty_(start.live),
        closed_(start.closed),
        archived_(start.archived),
        epoch_(start.epoch),
        bornAt_(start.bornAt) {}

  // A new session's first console: generation 1, born at `born`.
  void bind(PtyPtr console, util::WallTime born);
  // A session restored from a snapshot file: archived at generation `epoch`,
  // from a snapshot taken at `savedAt` (Unix seconds).
  void restoreArchived(int64_t epoch, int64_t savedAt);

  // The live console; none while archived.
  const PtyPtr& current() const { return pty_; }
  bool isCurrent(const PtyPtr& console) const { return console && pty_ == console; }
  // closed is always equal to archived: a session without a live console.
  bool closed() const { return closed_; }
  bool archived() const { return archived_; }
  bool removed() const { return removed_; }
  // Neither closed nor archived.
  bool open() const { return !closed_ && !archived_; }
  int64_t epoch() const { return epoch_; }
  util::WallTime bornAt() const { return bornAt_; }
  int64_t savedAt() const { return savedAt_; }
  util::WallTime resizedAt() const { return resizedAt_; }
  void noteResize(util::WallTime at) { resizedAt_ = at; }

  // Drops `console` when it is still the current one: the session is
  // archived. True when it was current.
  bool drop(const PtyPtr& console);
  // Marks the session removed; returns its console (none when archived).
  PtyPtr remove();
  // Whether an archived session may get a new console (it was not removed).
  bool revivable() const { return archived_ && !removed_; }
  // Installs a revived console as the next generation, born at `born`.
  // False when another caller revived the session meanwhile or it was
  // removed: nobody could reach a console installed then.
  bool install(PtyPtr console, util::WallTime born);

  // ---- replies to terminal queries that wait for the write lock ----
  // Replies handed on earlier are still waiting or being written: newer
  // ones must go after them.
  bool repliesWaiting() const { return !waitingReplies_.empty(); }
  // Queues `replies` behind the waiting ones. True when the caller must
  // start the writer (none is busy).
  bool queueReplies(const std::string& replies);
  // The writer's next replies for `console`; none when nothing waits or the
  // console is no longer current (replies to a console that is gone are
  // dropped with it), and the writer is then idle.
  std::optional<std::string> nextReplies(const PtyPtr& console);
  // The writer stopped without draining (it could not start, or failed).
  void writerIdle() { writerBusy_ = false; }

 private:
  PtyPtr pty_;
  bool closed_ = false;
  bool archived_ = false;
  bool removed_ = false;
  int64_t epoch_ = 0;
  util::WallTime bornAt_{};
  int64_t savedAt_ = 0;  // fixed: the snapshot a restored session came from
  util::WallTime resizedAt_{};
  std::string waitingReplies_;
  bool writerBusy_ = false;
};

// The console's grid; guarded by the console's write lock.
struct ConsoleGrid {
  int16_t cols = 0;
  int16_t rows = 0;
  // The console handle as a writer holding the lock last read it, and the
  // handle's change count then (see SessionConsole::handleChanges): a
  // keystroke's write reads it here, without the session lock. Weak: an
  // exited console is not kept open for it.
  std::weak_ptr<platform::Pty> seen;
  uint64_t seenAt = ~uint64_t(0);
};

// The console's own lock: console writes (one writer's bytes stay
// together), the grid and revival (one at a time). Taken before the session
// lock, never while holding it (lock_order.hpp).
class SessionConsole {
 public:
  using Lock = util::Guarded<ConsoleGrid, RankedMutex>;
  // The write lock held, and the grid it guards.
  using Writing = Lock::Locked;

  explicit SessionConsole(const ConsoleStart& start = {}) {
    auto w = lockWrites();
    w->cols = start.cols;
    w->rows = start.rows;
  }

  Writing lockWrites() { return lock_.lock(); }
  // The write lock only when it is free (a caller that must not wait).
  std::optional<Writing> tryLockWrites() { return lock_.tryLock(); }

  // The console handle (ConsoleState's) changed: noted under the session
  // lock right after each change, so a handle read after a count was read
  // is at least as new as that count.
  void handleChanged() { handleChanges_.fetch_add(1, std::memory_order_release); }
  uint64_t handleChanges() const { return handleChanges_.load(std::memory_order_acquire); }

 private:
  Lock lock_{LockRank::console};
  std::atomic<uint64_t> handleChanges_{0};
};

}  // namespace session
