// Small readers of a session's emulator: provider name, preview, activity
// age and the screen-based runtime (model and effort) detection.
#include "harness/harness.hpp"
#include "harness/runtime_model.hpp"
#include "term/preview_text.hpp"
#include "session/session.hpp"

namespace session {

std::string Session::ProviderName() {
  std::lock_guard lk(mu);
  return Provider;
}

std::string Session::previewText(int lines) {
  EmulatorPtr e;
  {
    std::lock_guard lk(mu);
    e = emu;
  }
  if (!e) return "";
  return term::previewFromScreen(e->screenText(), lines);
}

int64_t Session::ActivityAgeMs() {
  util::WallTime in, out;
  {
    std::lock_guard lk(mu);
    in = lastInput;
    out = lastOutput;
  }
  util::WallTime t = out > in ? out : in;
  if (t == util::WallTime{}) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(util::now() - t).count();
}

bool Session::runtimeHarnessLocked() {
  return isHermesLocked() || HarnessID == "claude-code" || Provider == "claude" || HarnessID == "agy" ||
         Provider == "gemini";
}

void Session::scanRuntimeLocked(util::WallTime now) {
  rtScanAt = now;
  rtScanRev = screenRev;
  if (!emu) return;
  const std::string text = emu->screenText();
  if (isHermesLocked()) {
    auto [model, effort] = harness::detectHermesRuntimeState(text);
    if (!model.empty() || !effort.empty()) setRuntimeStateLocked(model, effort);
  }
  if (HarnessID == "claude-code" || Provider == "claude") {
    std::string model = harness::detectClaudeRuntimeModel(text);
    if (!model.empty()) setRuntimeStateLocked(model, "");
  }
  if (HarnessID == "agy" || Provider == "gemini") {
    auto [model, effort] = harness::detectGeminiRuntimeState(text);
    if (!model.empty() || !effort.empty()) setRuntimeStateLocked(model, effort);
  }
}

void Session::runtimeCatchUpLocked(util::WallTime now) {
  if (!emu || screenRev == rtScanRev || !runtimeHarnessLocked()) return;
  if (now - rtScanAt <= std::chrono::nanoseconds(499'999'999)) return;
  scanRuntimeLocked(now);
}

}  // namespace session
