// Small readers of a session's emulator: provider name, preview, activity
// age and the screen-based runtime (model and effort) detection.
#include "harness/harness.hpp"
#include "harness/runtime_model.hpp"
#include "session/session.hpp"
#include "term/preview_text.hpp"

namespace session {

std::string Session::previewText(int lines) {
  EmulatorPtr e;
  std::string stored;
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu);
    e = out_.emulator();
    if (!e) {
      seq = out_.seq();
      if (storedScreenSeq_ == seq) return term::previewFromScreen(storedScreen_, lines);
      stored = out_.ring().copy();
    }
  }
  if (e) return term::previewFromScreen(e->screenText(), lines);
  // Restored and not yet revived: the stored output is terminal bytes (a
  // repaint snapshot), which only a terminal turns into the screen it shows.
  auto [c, r] = Grid();
  std::string screen = term::screenTextOfOutput(stored, c, r);
  std::string preview = term::previewFromScreen(screen, lines);
  std::lock_guard lk(mu);
  if (!out_.emulator() && out_.seq() == seq) {
    storedScreenSeq_ = seq;
    storedScreen_ = std::move(screen);
  }
  return preview;
}

int64_t Session::ActivityAgeMs() {
  util::WallTime in, out;
  {
    std::lock_guard lk(mu);
    in = turn_.lastInput();
    out = out_.lastOutput();
  }
  util::WallTime t = out > in ? out : in;
  if (t == util::WallTime{}) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(util::now() - t).count();
}

void Session::scanRuntimeLocked(util::WallTime now) {
  out_.noteRuntimeScan(now);
  const EmulatorPtr& emu = out_.emulator();
  if (!emu) return;
  const std::string text = emu->screenText();
  const RunInfo r = record_.get();
  if (r.isHermes()) {
    auto [model, effort] = harness::detectHermesRuntimeState(text);
    if (!model.empty() || !effort.empty()) setRuntimeStateLocked(model, effort);
  }
  if (r.harnessId == "claude-code" || r.provider == "claude") {
    std::string model = harness::detectClaudeRuntimeModel(text);
    if (!model.empty()) setRuntimeStateLocked(model, "");
  }
  if (r.harnessId == "agy" || r.provider == "gemini") {
    auto [model, effort] = harness::detectGeminiRuntimeState(text);
    if (!model.empty() || !effort.empty()) setRuntimeStateLocked(model, effort);
  }
}

void Session::runtimeCatchUpLocked(util::WallTime now) {
  if (!out_.emulator() || out_.runtimeScanCurrent() || !record_.screenNamesRuntime()) return;
  if (now - out_.runtimeScannedAt() <= std::chrono::nanoseconds(499'999'999)) return;
  scanRuntimeLocked(now);
}

}  // namespace session
