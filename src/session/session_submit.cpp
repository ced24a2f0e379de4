#include "session/session_submit.hpp"

#include <array>

namespace session {

EnterWaitPlan planSeparatedEnter(util::WallTime start, size_t textBytes) {
  return EnterWaitPlan{start + (textBytes > kLongSubmitBytes ? kEnterEarliestLong : kEnterEarliest),
                       start + kEnterHardLimit};
}

bool separatedEnterDue(const EnterWaitPlan& plan, util::WallTime now, util::WallTime lastOutput) {
  if (now > plan.hardLimit) return true;
  if (now < plan.earliest) return false;
  return lastOutput == util::WallTime{} || now - lastOutput >= kEnterQuiet;
}

void waitSeparatedEnter(size_t textBytes, const std::function<util::WallTime()>& lastOutput,
                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  EnterWaitPlan plan = planSeparatedEnter(util::now(), textBytes);
  for (;;) {
    sleep(kEnterPoll);
    util::WallTime now = util::now();
    if (now > plan.hardLimit) return;
    if (now < plan.earliest) continue;
    if (separatedEnterDue(plan, now, lastOutput())) return;
  }
}

bool providerNeedsSeparatedEnter(std::string_view provider) {
  static constexpr std::array<std::string_view, 8> kShells = {
      "cmd", "wsl", "zsh", "bash", "fish", "pwsh", "shell", "powershell"};
  if (provider.empty()) return false;
  for (auto s : kShells)
    if (provider == s) return false;
  return true;
}

}  // namespace session
