// Small readers of a session's emulator: provider name, preview, activity
// age and the screen-based runtime (model and effort) detection.
#include "harness/harness.hpp"
#include "harness/runtime_model.hpp"
#include "session/session.hpp"
#include "term/preview_text.hpp"

namespace session {

// A live emulator is read directly. Without one, the stored ring is turned into a screen once and
// kept with its output sequence, so repeated previews of an unchanged ring skip the parse.
std::string Session::previewText(int lines) {
  EmulatorPtr e;
  std::string stored;
  uint64_t seq = 0;
  {
    auto st = state_.lock();
    e = st->out.emulator();
    if (!e) {
      seq = st->out.seq();
      if (st->storedScreenSeq == seq) return term::previewFromScreen(st->storedScreen, lines);
      stored = st->out.ring().copy();
    }
  }
  if (e) return term::previewFromScreen(e->screenText(), lines);
  // Restored and not yet revived: the stored output is terminal bytes (a
  // repaint snapshot), which only a terminal turns into the screen it shows.
  auto [c, r] = Grid();
  std::string screen = term::screenTextOfOutput(stored, c, r);
  std::string preview = term::previewFromScreen(screen, lines);
  // The lock was free during the parse, so a revival or new output may have come in between; the
  // screen is kept only if neither did. The preview of the copied bytes is returned either way.
  auto st = state_.lock();
  if (!st->out.emulator() && st->out.seq() == seq) {
    st->storedScreenSeq = seq;
    st->storedScreen = std::move(screen);
  }
  return preview;
}

int64_t Session::ActivityAgeMs() {
  util::WallTime in, out;
  {
    auto st = state_.lock();
    in = st->turn.lastInput();
    out = st->out.lastOutput();
  }
  util::WallTime t = out > in ? out : in;
  // Neither input nor output has a time: -1 keeps this apart from an age of 0.
  if (t == util::WallTime{}) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow() - t).count();
}

void Session::scanRuntime(const StateLock& st, util::WallTime now) {
  // Noted before the screen is read, so a scan that finds nothing still counts toward the spacing
  // between scans.
  st->out.noteRuntimeScan(now);
  const EmulatorPtr& emu = st->out.emulator();
  if (!emu) return;
  const std::string text = emu->screenText();
  const RunInfo r = record_.get();
  if (r.isHermes()) {
    auto [model, effort] = harness::detectHermesRuntimeState(text);
    if (!model.empty() || !effort.empty()) setRuntimeState(st, model, effort);
  }
  if (r.harnessId == "claude-code" || r.provider == "claude") {
    std::string model = harness::detectClaudeRuntimeModel(text);
    if (!model.empty()) setRuntimeState(st, model, "");
  }
  if (r.harnessId == "agy" || r.provider == "gemini") {
    auto [model, effort] = harness::detectGeminiRuntimeState(text);
    if (!model.empty() || !effort.empty()) setRuntimeState(st, model, effort);
  }
}

// catchUpEmu skips the scan for a chunk parsed too soon after the last one; if output then stops,
// this picks up the final screen.
void Session::runtimeCatchUp(const StateLock& st, util::WallTime now) {
  if (!st->out.emulator() || st->out.runtimeScanCurrent() || !record_.screenNamesRuntime()) return;
  // A gap of 499,999,999 ns returns and 500,000,000 ns scans, the same bound as catchUpEmu's test.
  if (now - st->out.runtimeScannedAt() <= std::chrono::nanoseconds(499'999'999)) return;
  scanRuntime(st, now);
}

}  // namespace session
