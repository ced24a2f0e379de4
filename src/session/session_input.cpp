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

void Session::noteInput(util::WallTime t) {
  std::lock_guard lk(mu);
  turn_.noteInput(t, util::steadyNow());
  out_.touchScreen();
  setTurnStateLocked("running");
}

bool Session::Write(std::string_view bytes) {
  if (!bytes.empty()) {
    if (inputCommitsTurn(bytes)) noteInput(util::now());
    if (auto& f = sessionHooks().resolveAttention) f(ID);
  }
  return writeRaw(bytes);
}

size_t Session::writeInputNow(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (inputCommitsTurn(bytes)) noteInput(util::now());
  if (auto& f = sessionHooks().resolveAttention) f(ID);
  std::unique_lock wlk(wmu, std::try_to_lock);
  if (!wlk.owns_lock()) return 0;
  PtyPtr console;
  {
    std::lock_guard lk(mu);
    console = pty;
  }
  // An archived session is revived by writeRaw, which waits.
  if (!console) return 0;
  return console->tryWrite(bytes);
}

void Session::writeAnswers(const PtyPtr& console, std::string answers) {
  {
    // wmu is kept until the rest is queued: a reply that finds it free
    // must not slip in ahead of what this one leaves to the helper.
    std::unique_lock wlk(wmu, std::try_to_lock);
    bool behind = true;
    if (wlk.owns_lock()) {
      std::lock_guard lk(mu);
      behind = !pendingAnswers.empty();
    }
    if (!behind) {
      // The read loop must not block here: the program may be waiting for
      // its output to be read. What the console does not take at once is
      // left to the helper.
      answers.erase(0, console->tryWrite(answers));
      if (answers.empty()) return;
    }
    std::lock_guard lk(mu);
    // Replies queued before these are still pending or being written by the
    // helper: these go after them.
    pendingAnswers += answers;
    if (answerWriterBusy) return;
    answerWriterBusy = true;
  }
  auto idle = [this] {
    std::lock_guard lk(mu);
    answerWriterBusy = false;
  };
  try {
    std::thread(util::guarded("query replies", [self = shared_from_this(), console, idle] {
      try {
        std::lock_guard wlk(self->wmu);
        for (;;) {
          std::string next;
          {
            std::lock_guard lk(self->mu);
            next.swap(self->pendingAnswers);
            if (next.empty() || self->pty != console) {
              // Replies to a console that is gone are dropped with it.
              self->answerWriterBusy = false;
              return;
            }
          }
          (void)writePTYBounded(console, next, kPTYWriteLimit);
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

bool Session::writeRaw(std::string_view bytes) {
  std::unique_lock wlk(wmu);
  auto current = [this] {
    std::lock_guard lk(mu);
    return pty;
  };
  PtyPtr console = current();
  if (!console) {
    (void)reviveArchivedLocked();
    console = current();
    if (!console) return false;
  }
  if (writePTYBounded(console, bytes, kPTYWriteLimit)) return true;

  // The console did not take the bytes in time: treat it as dead, start a
  // new one and try once more. The cause goes into the run ledger before the
  // close: the close wakes the read loop, which would record "exited" first.
  if (current() == console) ledgerLogClose("write_timeout");
  // A close can take many seconds (the process tree's grace, the reaping);
  // listings and attaches must not wait behind wmu meanwhile.
  wlk.unlock();
  console->close();
  wlk.lock();
  if (markPTYExited(console)) emitSkarvelEnd();
  if (!reviveArchivedLocked()) return false;
  PtyPtr fresh = current();
  if (!fresh) return false;
  std::this_thread::sleep_for(kRewriteDelay);
  if (writePTYBounded(fresh, bytes, kPTYWriteLimit)) return true;
  wlk.unlock();
  fresh->close();
  (void)markPTYExited(fresh);
  return false;
}

}  // namespace session
