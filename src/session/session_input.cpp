// Typed input and bounded console writes: the turn a line end commits, the
// attention it resolves, and the write that revives an archived session and
// replaces a console that stopped taking input.
#include <condition_variable>
#include <thread>

#include "platform/pty.hpp"
#include "session/hooks.hpp"
#include "session/session.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"

namespace session {

bool inputCommitsTurn(std::string_view bytes) { return bytes.find_first_of("\r\n") != std::string_view::npos; }

util::Status writePTYBounded(const PtyPtr& console, std::string_view bytes, std::chrono::milliseconds limit) {
  if (!console) return util::fail("no console");
  if (bytes.empty()) return {};
  // Most input fits into the console's input buffer at once.
  size_t done = console->tryWrite(bytes);
  if (done == bytes.size()) return {};

  // The rest goes through a writer thread, so the wait can be bounded. A
  // writer that outlives the limit stays in its write until the console
  // takes the bytes or is closed, and then leaves its result for nobody.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    util::Status result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread(util::guarded("console write", [slot, console, rest = std::string(bytes.substr(done))] {
    auto r = console->write(rest);
    std::lock_guard lk(slot->mu);
    slot->result = r ? util::Status{} : util::Status(util::fail(r.error()));
    slot->finished = true;
    slot->cv.notify_all();
  })).detach();
  std::unique_lock lk(slot->mu);
  if (!slot->cv.wait_for(lk, limit, [&] { return slot->finished; })) {
    return util::fail("pty write timeout after " + util::goDuration(limit));
  }
  return slot->result;
}

void Session::noteInput(util::WallTime t) { noteInput(state_.lock(), t); }

void Session::noteInput(const StateLock& st, util::WallTime t) {
  st->turn.noteInput(t, util::steadyNow());
  st->out.touchScreen();
  setTurnState(st, "running");
}

bool Session::Write(std::string_view bytes) {
  if (!bytes.empty()) {
    if (inputCommitsTurn(bytes)) noteInput(wallNow());
    if (auto& f = sessionHooks().resolveAttention) f(ID);
  }
  return writeRaw(bytes);
}

std::optional<size_t> Session::writeInputNow(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (inputCommitsTurn(bytes)) {
    std::optional<StateLock> st = state_.tryLock();
    if (!st) return std::nullopt;
    noteInput(*st, wallNow());
  }
  if (auto& f = sessionHooks().resolveAttention) f(ID);
  std::optional<SessionConsole::Writing> w = console_.tryLockWrites();
  if (!w) return 0;
  // The handle is read again only after it changed, and only when the
  // session lock is free: a keystroke does not wait for it (a parse of a
  // flood of output holds it).
  const uint64_t changes = console_.handleChanges();
  PtyPtr console;
  if ((*w)->seenAt == changes) {
    console = (*w)->seen.lock();
  } else {
    std::optional<StateLock> st = state_.tryLock();
    if (!st) return 0;
    console = (*st)->console.current();
    (*w)->seen = console;
    (*w)->seenAt = changes;
  }
  // An archived session is revived by writeRaw, which waits.
  if (!console) return 0;
  return console->tryWrite(bytes);
}

bool Session::writeRaw(std::string_view bytes) {
  PtyPtr console;
  {
    auto w = console_.lockWrites();
    if (seams_.writing) seams_.writing();
    console = currentConsole();
    if (!console) {
      (void)revive(w);
      console = currentConsole();
      if (!console) return false;
    }
    if (writePTYBounded(console, bytes, kPTYWriteLimit)) return true;
    // The console did not take the bytes in time: treat it as dead, start
    // a new one and try once more. The cause goes into the run ledger before
    // the close: the close wakes the read loop, which would record "exited"
    // first.
    if (currentConsole() == console) ledgerLogClose("write_timeout");
  }
  // A close can take many seconds (the process tree's grace, the reaping);
  // listings and attaches must not wait behind the write lock meanwhile.
  console->close();
  PtyPtr fresh;
  {
    auto w = console_.lockWrites();
    if (markPTYExited(console)) emitSkarvelEnd();
    if (!revive(w)) return false;
    fresh = currentConsole();
    if (!fresh) return false;
    std::this_thread::sleep_for(kRewriteDelay);
    if (writePTYBounded(fresh, bytes, kPTYWriteLimit)) return true;
  }
  fresh->close();
  (void)markPTYExited(fresh);
  return false;
}

}  // namespace session
