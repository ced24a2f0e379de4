#include "runs/run_seeding.hpp"

#include <thread>

#include "harness/registry.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace runs {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenLines = 80;
constexpr auto kPoll = 100ms;
constexpr auto kReadyDeadline = 12s;

bool has(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

bool sessionEnded(session::Session& s) { return s.Closed() || s.Archived(); }

}  // namespace

std::string agentStartupGate(std::string_view screenText) {
  std::string t = util::toLower(screenText);
  if (has(t, "hooks need review")) return "hooks_trust";
  if (has(t, "do you trust the files in this folder") || has(t, "do you trust the contents of this project") ||
      has(t, "do you trust this workspace"))
    return "workspace_trust";
  if (has(t, "terms of service & data use") || (has(t, "terms of service") && has(t, "[done]")))
    return "provider_terms";
  if (has(t, "enter gemini api key") || has(t, "paste your api key here")) return "provider_auth";
  if (has(t, "choose a login method") || has(t, "select a login method") || has(t, "you are currently not signed in"))
    return "provider_auth";
  if (has(t, "[next]") && has(t, "navigate") && has(t, "enter confirm")) return "provider_onboarding";
  return "";
}

ReadyAnswer waitAgentTimerFallback(session::Session& s, std::string_view harnessID) {
  auto wait = harnessID == "agy" ? std::chrono::milliseconds(2500) : std::chrono::milliseconds(700);
  auto until = util::steadyNow() + wait;
  while (util::steadyNow() < until) {
    if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return {false, g};
    if (sessionEnded(s)) return {false, "session_closed"};
    std::this_thread::sleep_for(kPoll);
  }
  if (auto g = agentStartupGate(s.previewText(kScreenLines)); !g.empty()) return {false, g};
  return {true, "timer_fallback"};
}

ReadyAnswer waitAgentTaskReady(session::Session& s) {
  std::string id;
  {
    std::lock_guard lk(s.mu);
    id = s.HarnessID;
  }
  auto [man, ok] = harness::findHarness(id);
  if (!ok || man.ReadySignals.empty()) return waitAgentTimerFallback(s, id);
  std::vector<std::string> signals;
  for (const auto& sig : man.ReadySignals)
    if (!sig.empty()) signals.push_back(util::toLower(sig));
  auto deadline = util::steadyNow() + kReadyDeadline;
  while (util::steadyNow() < deadline) {
    std::string text = util::toLower(s.previewText(kScreenLines));
    if (auto g = agentStartupGate(text); !g.empty()) return {false, g};
    for (const auto& sig : signals)
      if (has(text, sig)) return {true, "ready_signal"};
    if (sessionEnded(s)) return {false, "session_closed"};
    std::this_thread::sleep_for(kPoll);
  }
  return {true, "ready_timeout_fallback"};
}

void seedAgentRunWithInit(const session::SessionPtr& s, const std::string& launch, const std::string& effortInput,
                          const std::string& seed, const std::string& effort) {
  s->setTaskPrompt(seed);
  std::string reason;
  if (!launch.empty()) {
    s->setTaskSeedState("launching", "", false);
    s->setTurnState("running");
    std::this_thread::sleep_for(180ms);
    s->writeRaw(launch + "\r");
    s->startCodexLifecycleGuard();
    ReadyAnswer a = waitAgentTaskReady(*s);
    if (!a.ready) {
      s->setTaskSeedState("blocked", a.reason, false);
      s->setTurnState("waiting");
      return;
    }
    reason = a.reason;
    if (!effortInput.empty()) {
      s->WriteSubmit(effortInput, true);
      if (!effort.empty()) {
        std::lock_guard lk(s->mu);
        s->Effort = effort;
      }
    }
    if (seed.empty()) {
      s->setTaskSeedState("ready", reason, false);
      s->setTurnState("idle");
      return;
    }
  }
  if (seed.empty()) return;
  s->setTaskSeedState("waiting_ready", "", false);
  if (!launch.empty()) {
    reason = "already_ready";
  } else {
    ReadyAnswer a = waitAgentTaskReady(*s);
    if (!a.ready) {
      s->setTaskSeedState("blocked", a.reason, false);
      s->setTurnState("waiting");
      return;
    }
    reason = a.reason;
  }
  if (!effortInput.empty()) std::this_thread::sleep_for(220ms);
  s->WriteSubmit(seed, true);
  s->setTaskSeedState("submitted", reason, true);
}

void startSeeding(session::SessionPtr s, std::string launch, std::string effortInput, std::string seed,
                  std::string effort) {
  try {
    std::thread([s = std::move(s), launch = std::move(launch), effortInput = std::move(effortInput),
                 seed = std::move(seed), effort = std::move(effort)] {
      try {
        seedAgentRunWithInit(s, launch, effortInput, seed, effort);
      } catch (const std::exception& e) {
        util::logf("agent run seeding: %s", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    util::logf("agent run seeding: %s", e.what());
  }
}

}  // namespace runs
