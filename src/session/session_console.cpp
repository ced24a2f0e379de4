// The console part, and the session's operations on it that callers outside
// the session's own files reach: binding the first console, restoring an
// archived session, removal, the console's generation and birth time, and
// the writer of replies to terminal queries.
#include "session/session_console.hpp"

#include <thread>

#include "platform/pty.hpp"
#include "session/session.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace session {

// ---------------------------------------------------------------------------
// The console's handle and lifecycle (under the session lock).

void ConsoleState::bind(PtyPtr console, util::WallTime born) {
  pty_ = std::move(console);
  epoch_ = 1;
  bornAt_ = born;
}

void ConsoleState::restoreArchived(int64_t epoch, int64_t savedAt) {
  epoch_ = epoch;
  savedAt_ = savedAt;
  closed_ = true;
  archived_ = true;
}

bool ConsoleState::drop(const PtyPtr& console) {
  if (!isCurrent(console)) return false;
  pty_.reset();
  closed_ = true;
  archived_ = true;
  return true;
}

PtyPtr ConsoleState::remove() {
  removed_ = true;
  return pty_;
}

bool ConsoleState::install(PtyPtr console, util::WallTime born) {
  if (pty_ || removed_ || !archived_) return false;
  pty_ = std::move(console);
  closed_ = false;
  archived_ = false;
  bornAt_ = born;
  epoch_ += 1;
  return true;
}

bool ConsoleState::queueReplies(const std::string& replies) {
  waitingReplies_ += replies;
  if (writerBusy_) return false;
  writerBusy_ = true;
  return true;
}

std::optional<std::string> ConsoleState::nextReplies(const PtyPtr& console) {
  std::string next = std::exchange(waitingReplies_, std::string());
  if (next.empty() || pty_ != console) {
    writerBusy_ = false;
    return std::nullopt;
  }
  return next;
}

// ---------------------------------------------------------------------------
// The session's console operations.

void Session::bindConsole(PtyPtr console, int16_t c, int16_t r, std::weak_ptr<Manager> m) {
  {
    auto w = console_.lockWrites();
    w->cols = c;
    w->rows = r;
  }
  manager = std::move(m);
  auto st = state_.lock();
  st->console.bind(std::move(console), wallNow());
  console_.handleChanged();
}

void Session::restoreArchived(int64_t c, int64_t r, int64_t epoch, int64_t saved) {
  {
    auto w = console_.lockWrites();
    std::tie(w->cols, w->rows) = clampGrid(c, r);
  }
  state_.lock()->console.restoreArchived(epoch, saved);
}

PtyPtr Session::markRemoved() {
  auto st = state_.lock();
  PtyPtr console = st->console.remove();
  console_.handleChanged();
  return console;
}

int64_t Session::consoleEpoch() { return state_.lock()->console.epoch(); }

util::WallTime Session::consoleBornAt() { return state_.lock()->console.bornAt(); }

PtyPtr Session::currentConsole() { return state_.lock()->console.current(); }

util::Status Session::reviveArchived() { return revive(console_.lockWrites()); }

void Session::writeAnswers(const PtyPtr& console, std::string answers) {
  {
    // The write lock is kept until the rest is queued: a reply that finds
    // it free must not slip in ahead of what this one leaves to the helper.
    std::optional<SessionConsole::Writing> w = console_.tryLockWrites();
    const bool behind = !w || state_.lock()->console.repliesWaiting();
    if (!behind) {
      // The read loop must not block here: the program may be waiting for
      // its output to be read. What the console does not take at once is
      // left to the helper.
      answers.erase(0, console->tryWrite(answers));
      if (answers.empty()) return;
    }
    // Replies queued before these are still waiting or being written by the
    // helper: these go after them.
    if (!state_.lock()->console.queueReplies(answers)) return;
  }
  auto idle = [this] { state_.lock()->console.writerIdle(); };
  try {
    std::thread(util::guarded("query replies", [self = shared_from_this(), console, idle] {
      try {
        auto w = self->console_.lockWrites();
        while (std::optional<std::string> next = self->state_.lock()->console.nextReplies(console)) {
          (void)writePTYBounded(console, *next, kPTYWriteLimit);
        }
      } catch (...) {
        idle();
        throw;
      }
    })).detach();
  } catch (const std::system_error& e) {
    idle();
    util::logf("session %s: query replies not written: %s", ID.c_str(), e.what());
  }
}

}  // namespace session
