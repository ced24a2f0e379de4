// Console exit, archive and revival: a session outlives its console. When the
// console ends the session is archived (streams end, screen and identity
// stay); the next input starts a new console generation in its place.
#include <thread>

#include "harness/runtime_model.hpp"
#include "platform/process_tree.hpp"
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
// How long after a console starts its harness is surely running when it was
// launched at all.
constexpr auto kHarnessStartedWithin = std::chrono::seconds(15);
}  // namespace

bool Session::markPTYExited(const PtyPtr& console) {
  auto st = state_.lock();
  if (!st->console.drop(console)) return false;
  console_.handleChanged();
  st->out.closeStreams();
  return true;
}

void Session::recordExit(int code, bool known) {
  if (!known) return;
  ExitClass c = classifyExit(code);
  auto st = state_.lock();
  record_.setExit(c.reason, c.detail, code);
  // The control queues are already closed, and a crash does not settle the
  // latency sample; the revision still moves so pollers see the change.
  if (c.reason == "crash") setExitTurnState(st, "error");
}

void Session::emitSkarvelEnd() {
  std::call_once(skarvelEnd, [this] {
    const std::string ws = record_.workspace();
    if (auto& f = sessionHooks().emitLifecycle) f("session_end", ws, ID, Shell);
  });
}

void Session::Close() {
  if (PtyPtr console = currentConsole()) console->close();
}

bool Session::Closed() { return state_.lock()->console.closed(); }

bool Session::Archived() { return state_.lock()->console.archived(); }

bool Session::hasLivePTY() { return currentConsole() != nullptr; }

void Session::cutOverArchivedScreen(const StateLock& st, int16_t c, int16_t r) {
  // The last output the old console wrote may still wait for the parser (the
  // console's end forwards it without asking for a parse): it belongs to the
  // screen carried above, not to the new console's.
  catchUpEmu(st);
  st->out.startGeneration(makeEmulator(c, r));
  publishRepaint(st, buildSnapshot(st));
}

bool Session::noteHarnessPresence() {
  RunInfo rec = record_.get();
  const bool ended = rec.harnessEnded;
  rec.harnessEnded = false;
  if (revivalLaunchLine(rec).empty()) return false;
  const pid_t shell = consoleChildPid();
  const util::WallTime born = consoleBornAt();
  if (shell <= 0 || born == util::WallTime{}) return ended;
  // Anything below the shell counts as the harness (or what the user runs in
  // its place): only a shell left alone at its prompt means it ended.
  const bool running = !platform::descendantsOf(shell).empty();
  // A launch line is typed at once; a console this old without the harness
  // below its shell has none running, even if it was never seen.
  const bool settled = wallNow() - born >= kHarnessStartedWithin;
  return record_.noteHarnessPresence(running, settled);
}

util::Status Session::revive(const SessionConsole::Writing& w) {
  std::string shell, workspace, launch;
  {
    auto st = state_.lock();
    if (!st->console.revivable()) return {};
    shell = Shell;
    RunInfo rec = record_.get();
    launch = revivalLaunchLine(rec);
    workspace = std::move(rec.workspace);
  }
  const int c = w->cols <= 0 ? 120 : w->cols;
  const int r = w->rows <= 0 ? 30 : w->rows;
  if (util::trimSpace(workspace).empty()) {
    if (std::string home = userHomeDir(); !home.empty()) workspace = home;
  }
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

  bool installed;
  {
    auto st = state_.lock();
    // Another caller revived it meanwhile, or it was removed while the
    // console started: nobody could reach a console installed now.
    installed = st->console.install(console, wallNow());
    if (installed) {
      console_.handleChanged();
      watch_.resetHermes();
      record_.setWorkspace(workspace);
      record_.newConsoleGeneration();
      w->cols = int16_t(c);
      w->rows = int16_t(r);
      st->out.noteOutput(util::WallTime{}, util::SteadyTime{});
      st->turn.restartAfterRevival();
      st->out.touchScreen();
      setTurnState(st, "idle");
      if (resume) {
        cutOverArchivedScreen(st, int16_t(c), int16_t(r));
      } else if (!st->out.emulator()) {
        // A session restored from a snapshot file: its ring rebuilds the
        // saved screen in a new emulator.
        st->out.rebuildScreen(makeEmulator(c, r));
      }
    }
  }
  if (!installed) {
    console->close();
    return {};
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
