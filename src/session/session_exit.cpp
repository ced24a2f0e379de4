// Console exit, archive and revival: a session outlives its console. When the
// console ends the session is archived (streams end, screen and identity
// stay); the next input starts a new console generation in its place.
#include <thread>

#include "harness/runtime_model.hpp"
#include "platform/pty.hpp"
#include "platform/shells_exec.hpp"
#include "session/hooks.hpp"
#include "session/launch_lines.hpp"
#include "session/manager.hpp"
#include "session/resume_line.hpp"
#include "session/revive.hpp"
#include "session/session.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace session {

namespace {
constexpr std::string_view kRestoreFailed = "\r\n[tarvik] restore failed: ";
constexpr std::string_view kLiveAgain = "\r\n[tarvik] restored session is live again\r\n";
}  // namespace

bool Session::markPTYExited(const PtyPtr& console) {
  std::lock_guard lk(mu);
  if (!console || pty != console) return false;
  pty.reset();
  closed = true;
  archived = true;
  out_.closeStreams();
  return true;
}

void Session::recordExit(int code, bool known) {
  if (!known) return;
  ExitClass c = classifyExit(code);
  std::lock_guard lk(mu);
  record_.setExit(c.reason, c.detail, code);
  // The control queues are already closed, and a crash does not settle the
  // latency sample; the revision still moves so pollers see the change.
  if (c.reason == "crash") setExitTurnStateLocked("error");
}

void Session::emitSkarvelEnd() {
  std::call_once(skarvelEnd, [this] {
    const std::string ws = record_.workspace();
    if (auto& f = sessionHooks().emitLifecycle) f("session_end", ws, ID, Shell);
  });
}

void Session::Close() {
  PtyPtr console;
  {
    std::lock_guard lk(mu);
    console = pty;
  }
  if (console) console->close();
}

bool Session::Closed() {
  std::lock_guard lk(mu);
  return closed;
}

bool Session::Archived() {
  std::lock_guard lk(mu);
  return archived;
}

bool Session::hasLivePTY() {
  std::lock_guard lk(mu);
  return pty != nullptr;
}

void Session::cutOverArchivedScreenLocked(int16_t c, int16_t r) {
  // The last output the old console wrote may still wait for the parser (the
  // console's end forwards it without asking for a parse): it belongs to the
  // screen carried above, not to the new console's.
  catchUpEmuLocked();
  out_.startGeneration(makeEmulator(c, r));
  publishRepaintLocked(buildSnapshotLocked());
}

util::Status Session::reviveArchivedLocked() {
  std::string shell, workspace, run, provider;
  int c, r;
  {
    std::lock_guard lk(mu);
    if (!archived || removed) return {};
    shell = Shell;
    RunInfo rec = record_.get();
    workspace = std::move(rec.workspace);
    run = std::move(rec.run);
    provider = std::move(rec.provider);
  }
  c = cols <= 0 ? 120 : cols;  // the grid is guarded by wmu, which the caller holds
  r = rows <= 0 ? 30 : rows;
  if (util::trimSpace(workspace).empty()) {
    if (std::string home = userHomeDir(); !home.empty()) workspace = home;
  }
  std::string launch = run.empty() ? providerLaunchCommand(provider) : run;
  launch = harness::claudeRefreshModel(launch, workspace);
  const bool resume = isConversationResumeCommand(launch);

  std::vector<std::string> argv = platform::shellCommand(shell);
  std::vector<std::string> env = sessionEnv(ID, {});
  ManagerPtr m = manager.lock();
  util::Result<PtyPtr> started = (m && m->startConsole) ? m->startConsole(argv, workspace, c, r, env)
                                                        : platform::Pty::start(argv, workspace, c, r, env);
  if (!started) {
    broadcastSystem(std::string(kRestoreFailed) + started.error() + "\r\n");
    return util::fail(started.error());
  }
  PtyPtr console = *started;

  {
    std::unique_lock lk(mu);
    // Another caller revived it meanwhile, or it was removed while the
    // console started: nobody could reach a console installed now.
    if (pty || removed || !archived) {
      lk.unlock();
      console->close();
      return {};
    }
    pty = console;
    closed = false;
    archived = false;
    ptyBornAt = util::now();
    ptyEpoch += 1;
    watch_.resetHermes();
    record_.setWorkspace(workspace);
    cols = int16_t(c);
    rows = int16_t(r);
    out_.noteOutput(util::WallTime{}, util::SteadyTime{});
    turn_.restartAfterRevival();
    out_.touchScreen();
    setTurnStateLocked("idle");
    if (resume) {
      cutOverArchivedScreenLocked(int16_t(c), int16_t(r));
    } else if (!out_.emulator()) {
      // A session restored from a snapshot file: its ring rebuilds the
      // saved screen in a new emulator.
      out_.rebuildScreen(makeEmulator(c, r));
    }
  }
  if (!resume) broadcastSystem(kLiveAgain);
  startCodexTranscriptCapture();
  if (!launch.empty()) (void)writePTYBounded(console, launch + "\r", kPTYWriteLimit);
  startCodexLifecycleGuard();
  startReader(console);
  if (auto& f = sessionHooks().emitLifecycle) f("session_resume", workspace, ID, shell);
  return {};
}

}  // namespace session
