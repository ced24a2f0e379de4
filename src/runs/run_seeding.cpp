#include "runs/run_seeding.hpp"

#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "harness/registry.hpp"
#include "platform/process_tree.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace runs {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenLines = 80;
constexpr auto kPoll = 100ms;
constexpr auto kReadyDeadline = 12s;

bool mentions(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

constexpr auto kGoneFor = 1s;
// A launch line that has not started anything this long after it was typed
// never will: the shell ran it and is back at its prompt.
constexpr auto kStartDeadline = 12s;

bool sessionEnded(session::Session& s) { return s.Closed() || s.Archived(); }

std::string exeOf(pid_t pid) {
  if (pid <= 0) return "";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Tracks a harness across the polls of a wait: once seen running, a second
// without it means it has exited.
struct ExitTracker {
  const HarnessWatch* watch;
  bool seen = false;
  util::SteadyTime goneSince{};
  bool exited() {
    if (!watch) return false;
    if (watch->running()) {
      seen = true;
      goneSince = {};
      return false;
    }
    if (!seen) return false;
    auto now = util::steadyNow();
    if (goneSince == util::SteadyTime{}) goneSince = now;
    return now - goneSince >= kGoneFor;
  }
};

// After the wait judged the harness ready: it must also be running, as a
// launch line that failed at once leaves the shell's prompt, which may look
// ready. Waits (gates and the session's end answering as in the waits)
// until the program shows up or the start deadline passes.
ReadyAnswer confirmHarness(session::Session& s, const HarnessWatch& watch, util::SteadyTime launchedAt,
                           ReadyAnswer ready) {
  for (;;) {
    if (watch.running()) return ready;
    if (sessionEnded(s)) return {false, "session_closed"};
    if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return {false, g};
    if (util::steadyNow() - launchedAt >= kStartDeadline) return {false, kHarnessExited};
    std::this_thread::sleep_for(kPoll);
  }
}

// Nothing more is typed: the run waits for the user, with the reason.
void stopSeeding(session::Session& s, const std::string& reason) {
  s.record().setTaskSeedState("blocked", reason, false);
  s.setTurnState("waiting");
}

}  // namespace

HarnessWatch::HarnessWatch(session::Session& s) : shell_(s.consoleChildPid()), shellExe_(exeOf(shell_)) {}

bool HarnessWatch::running() const {
  if (shell_ <= 0) return false;
  for (pid_t p : platform::processTree(shell_, 0))
    if (p != shell_) return true;
  std::string now = exeOf(shell_);
  return !now.empty() && now != shellExe_;
}

std::string agentStartupGate(std::string_view screenText) {
  std::string t = util::toLower(screenText);
  if (mentions(t, "hooks need review")) return "hooks_trust";
  if (mentions(t, "do you trust the files in this folder") ||
      mentions(t, "do you trust the contents of this project") || mentions(t, "do you trust this workspace"))
    return "workspace_trust";
  if (mentions(t, "terms of service & data use") || (mentions(t, "terms of service") && mentions(t, "[done]")))
    return "provider_terms";
  if (mentions(t, "enter gemini api key") || mentions(t, "paste your api key here")) return "provider_auth";
  if (mentions(t, "choose a login method") || mentions(t, "select a login method") ||
      mentions(t, "you are currently not signed in"))
    return "provider_auth";
  if (mentions(t, "[next]") && mentions(t, "navigate") && mentions(t, "enter confirm")) return "provider_onboarding";
  return "";
}

ReadyAnswer waitAgentTimerFallback(session::Session& s, std::string_view harnessID, const HarnessWatch* watch) {
  auto wait = harnessID == "agy" ? std::chrono::milliseconds(2500) : std::chrono::milliseconds(700);
  auto until = util::steadyNow() + wait;
  ExitTracker tracker{watch};
  while (util::steadyNow() < until) {
    if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return {false, g};
    if (sessionEnded(s)) return {false, "session_closed"};
    if (tracker.exited()) return {false, kHarnessExited};
    std::this_thread::sleep_for(kPoll);
  }
  if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return {false, g};
  return {true, "timer_fallback"};
}

ReadyAnswer waitAgentTaskReady(session::Session& s, const HarnessWatch* watch) {
  const std::string id = s.record().get().harnessId;
  auto [man, ok] = harness::findHarness(id);
  if (!ok || man.ReadySignals.empty()) return waitAgentTimerFallback(s, id, watch);
  std::vector<std::string> signals;
  for (const auto& sig : man.ReadySignals)
    if (!sig.empty()) signals.push_back(util::toLower(sig));
  auto deadline = util::steadyNow() + kReadyDeadline;
  ExitTracker tracker{watch};
  while (util::steadyNow() < deadline) {
    std::string text = util::toLower(s.previewText(kScreenLines));
    if (auto g = agentStartupGate(text); !g.empty()) return {false, g};
    for (const auto& sig : signals)
      if (mentions(text, sig)) return {true, "ready_signal"};
    if (sessionEnded(s)) return {false, "session_closed"};
    if (tracker.exited()) return {false, kHarnessExited};
    std::this_thread::sleep_for(kPoll);
  }
  return {true, "ready_timeout_fallback"};
}

void seedAgentRunWithInit(const session::SessionPtr& s, const std::string& launch, const std::string& effortInput,
                          const std::string& seed, const std::string& effort) {
  s->record().setTaskPrompt(seed);
  std::string reason;
  std::optional<HarnessWatch> watch;
  util::SteadyTime launchedAt{};
  if (!launch.empty()) {
    s->record().setTaskSeedState("launching", "", false);
    s->setTurnState("running");
    std::this_thread::sleep_for(180ms);
    if (sessionEnded(*s)) return stopSeeding(*s, "session_closed");
    // Only a run that has more to type needs its harness alive: a task
    // given on the command line reached the harness as it started, and a
    // one-shot harness may well be done by now.
    if (!seed.empty() || !effortInput.empty()) watch.emplace(*s);
    launchedAt = util::steadyNow();
    s->writeRaw(launch + "\r");
    s->startCodexLifecycleGuard();
    // A task is accepted only by a harness that is there to take it: one
    // that is gone keeps the task untyped (the run view shows it).
    ReadyAnswer a = waitAgentTaskReady(*s, watch ? &*watch : nullptr);
    if (a.ready && watch) a = confirmHarness(*s, *watch, launchedAt, a);
    if (!a.ready) { return stopSeeding(*s, a.reason); }
    reason = a.reason;
    if (!effortInput.empty()) {
      s->WriteSubmit(effortInput, true);
      if (!effort.empty()) s->record().setEffort(effort);
    }
    if (seed.empty()) {
      s->record().setTaskSeedState("ready", reason, false);
      s->setTurnState("idle");
      return;
    }
  }
  if (seed.empty()) return;
  s->record().setTaskSeedState("waiting_ready", "", false);
  if (!launch.empty()) {
    reason = "already_ready";
  } else {
    ReadyAnswer a = waitAgentTaskReady(*s);
    if (!a.ready) { return stopSeeding(*s, a.reason); }
    reason = a.reason;
  }
  if (!effortInput.empty()) std::this_thread::sleep_for(220ms);
  if (watch && !watch->running()) return stopSeeding(*s, kHarnessExited);
  s->WriteSubmit(seed, true);
  s->record().setTaskSeedState("submitted", reason, true);
}

namespace {

// The seeding threads still running. Never destroyed: a seeder may still
// be finishing while the process exits.
struct Seeders {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

Seeders& seeders() {
  static Seeders* s = new Seeders;
  return *s;
}

}  // namespace

void startSeeding(session::SessionPtr s, std::string launch, std::string effortInput, std::string seed,
                  std::string effort) {
  Seeders& all = seeders();
  {
    std::lock_guard lk(all.mu);
    ++all.running;
  }
  auto body = util::guarded("agent run seeding",
                            [s = std::move(s), launch = std::move(launch), effortInput = std::move(effortInput),
                             seed = std::move(seed), effort = std::move(effort), &all]() mutable {
                              // Counted down on every way out, after the session is let go: the
                              // seeder may hold its last reference.
                              struct Done {
                                Seeders& all;
                                ~Done() {
                                  std::lock_guard lk(all.mu);
                                  --all.running;
                                  all.cv.notify_all();
                                }
                              } done{all};
                              auto session = std::move(s);
                              seedAgentRunWithInit(session, launch, effortInput, seed, effort);
                            });
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    util::logf("agent run seeding: %s", e.what());
    std::lock_guard lk(all.mu);
    --all.running;
    all.cv.notify_all();
  }
}

bool waitSeedersDone(std::chrono::milliseconds limit) {
  Seeders& all = seeders();
  std::unique_lock lk(all.mu);
  return all.cv.wait_for(lk, limit, [&] { return all.running == 0; });
}

}  // namespace runs
