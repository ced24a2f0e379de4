// Binding a Codex session to its rollout file, and typing the resume command
// when the interactive Codex dies under a session without being asked to.
#include "session/codex_watch.hpp"

#include <set>
#include <thread>

#include "harness/resume.hpp"
#include "platform/process_tree.hpp"
#include "platform/pty.hpp"
#include "session/session.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace session {
namespace {

constexpr auto kAbsence = std::chrono::milliseconds(1200);
constexpr auto kLimitWindow = std::chrono::minutes(10);
constexpr size_t kLimitResumes = 3;
constexpr auto kRetryOffset = std::chrono::milliseconds(700);

bool codexIdentity(const std::string& harnessId, const std::string& provider) {
  return harnessId == "codex" || provider == "codex" || provider == "openai";
}

}  // namespace

CodexGuardState::Action CodexGuardState::tick(util::SteadyTime now, bool present) {
  if (present) {
    seen_ = true;
    goneSince_.reset();
    return Action::Wait;
  }
  // Not come up yet, or not back since the last typed resume.
  if (!seen_) return Action::Wait;
  if (!goneSince_) {
    goneSince_ = now;
    return Action::Wait;
  }
  if (now - *goneSince_ < kAbsence) return Action::Wait;
  std::erase_if(typed_, [&](util::SteadyTime t) { return !(t > now - kLimitWindow); });
  if (typed_.size() >= kLimitResumes) return Action::Pause;
  return Action::Resume;
}

void CodexGuardState::resumed(util::SteadyTime now) {
  typed_.push_back(now);
  seen_ = false;
  goneSince_.reset();
}

void CodexGuardState::retryLater(util::SteadyTime now) { goneSince_ = now - kRetryOffset; }

void Session::startCodexTranscriptCapture() {
  std::string run, workspace;
  uint64_t seq;
  {
    auto st = state_.lock();
    RunInfo rec = record_.get();
    if (!codexIdentity(rec.harnessId, rec.provider)) return;
    run = std::move(rec.run);
    workspace = std::move(rec.workspace);
    // Every capture retires the watchers of earlier ones.
    seq = watch_.newCodexCapture();
  }
  std::string root = harness::codexSessionsRoot();
  if (auto [id, found] = harness::codexResumeIdentity(run); found) {
    // The tree walk and the first-line reads run without the session lock,
    // so output and snapshots go on meanwhile.
    std::string path = harness::codexTranscriptPathByID(root, id, workspace);
    if (path.empty()) return;
    auto st = state_.lock();
    if (watch_.codexCaptureCurrent(seq)) record_.setTranscriptPath(path);
    return;
  }
  // Taken before the harness is typed, so its new rollout is not in it.
  std::set<std::string> before = harness::codexRolloutPathSet(root);
  std::thread(util::guarded("codex capture", [self = shared_from_this(), root, workspace, before = std::move(before),
                                              seq] {
    const CodexWatchTiming& t = self->codexWatch_;
    const util::SteadyTime start = util::steadyNow();
    const int maxPolls = int(t.captureWindow / std::max(t.capturePoll, std::chrono::milliseconds(1)));
    for (int poll = 0; poll < maxPolls && util::steadyNow() - start < t.captureWindow; ++poll) {
      std::this_thread::sleep_for(t.capturePoll);
      auto fresh = harness::newCodexCLIPathsForCwd(root, workspace, before);
      // Several new rollouts for one folder: no way to tell which is ours.
      if (fresh.size() != 1) continue;
      auto st = self->state_.lock();
      if (self->watch_.codexCaptureCurrent(seq) && st->console.open()) self->record_.setTranscriptPath(fresh[0]);
      return;
    }
  })).detach();
}

void Session::startCodexLifecycleGuard() {
  if (env::get("TARVIK_CODEX_GUARD") == "0") return;
  uint64_t generation;
  PtyPtr console;
  {
    auto st = state_.lock();
    if (!st->console.current() || !st->console.open()) return;
    RunInfo rec = record_.get();
    if (!codexIdentity(rec.harnessId, rec.provider) || !harness::interactiveCodexRun(rec.run)) return;
    generation = watch_.newCodexGuard();
    console = st->console.current();
  }
  std::thread(util::guarded("codex guard", [self = shared_from_this(), generation, console] {
    self->watchCodexLifecycle(generation, console);
  })).detach();
}

void Session::watchCodexLifecycle(uint64_t generation, PtyPtr console) {
  CodexGuardState state;
  // Once Codex is found it is watched through a handle on its process, so a
  // quiet tick costs one poll; only while it is missing is the console's
  // process tree (and nothing beyond it) walked again.
  platform::ProcessHandle codex;
  auto codexPresent = [&] {
    if (codex.alive()) return true;
    codex = platform::ProcessHandle(platform::findDescendantImage(console->pid(), "codex"));
    return codex.alive();
  };
  const auto tick = codexWatch_.guardTick;
  struct endNotice {
    const std::function<void()>& ended;
    ~endNotice() {
      if (ended) ended();
    }
  } notice{codexWatch_.guardEnded};
  for (;;) {
    std::this_thread::sleep_for(tick);
    const util::SteadyTime now = util::steadyNow();
    std::string run, workspace, transcript;
    {
      auto st = state_.lock();
      const ConsoleState& c = st->console;
      bool alive = c.current() == console && c.open() && !c.removed();
      if (!alive || !watch_.codexGuardCurrent(generation)) return;
      RunInfo rec = record_.get();
      run = std::move(rec.run);
      workspace = std::move(rec.workspace);
      transcript = std::move(rec.transcriptPath);
    }
    const bool present = codexPresent();
    if (codexWatch_.guardTicked) codexWatch_.guardTicked(present);
    switch (state.tick(now, present)) {
      case CodexGuardState::Action::Wait: continue;
      case CodexGuardState::Action::Pause: broadcastSystem(kCodexPausedText); return;
      case CodexGuardState::Action::Resume: break;
    }
    std::string cmd = harness::codexResumeRun(run, workspace, {transcript});
    if (cmd.empty()) {
      state.retryLater(now);
      continue;
    }
    state.resumed(now);
    // Typed into whatever runs in the console's foreground, as a user would.
    broadcastSystem(kCodexResumeText);
    setTurnState("running");
    (void)writeRaw(cmd + "\r");
  }
}

}  // namespace session
