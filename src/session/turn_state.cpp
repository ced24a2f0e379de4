// Turn state and runtime state: the single setters every writer goes
// through, their revisions and the control frames that tell attached clients.
#include "harness/harness.hpp"
#include "session/control_frames.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace session {

void Session::setTurnStateLocked(std::string_view state) {
  if (!turn_.set(state)) return;
  out_.broadcastControl(turnFrame(turn_.state(), turn_.rev()));
  if (state == "waiting" || state == "done" || state == "error") settleLatencyLocked(state, util::now());
}

void Session::setExitTurnStateLocked(std::string_view state) { turn_.set(state); }

void Session::setTurnState(std::string_view state) {
  std::lock_guard lk(mu);
  setTurnStateLocked(state);
}

std::pair<std::string, uint64_t> Session::turnStateSnapshot() {
  std::lock_guard lk(mu);
  return {turn_.state(), turn_.rev()};
}

bool Session::suppressRestoredHook(std::string_view hookType, std::string_view hookState) {
  std::lock_guard lk(mu);
  return turn_.suppressRestoredHook(hookType, hookState);
}

SessionStatus Session::status() {
  std::lock_guard lk(mu);
  SessionStatus st;
  st.closed = closed;
  st.archived = archived;
  st.removed = removed;
  st.consoleBornAt = ptyBornAt;
  st.savedAt = savedAt;
  st.lastOutput = out_.lastOutput();
  st.lastInput = turn_.lastInput();
  st.lastResize = lastResize;
  st.turnState = turn_.state();
  st.turnRev = turn_.rev();
  st.ptyEpoch = ptyEpoch;
  st.ringBytes = out_.ring().size();
  return st;
}

AttentionState Session::attention() {
  std::lock_guard lk(mu);
  return turn_.get();
}

void Session::setAttentionForTest(AttentionState state) {
  std::lock_guard lk(mu);
  turn_.replaceForTest(std::move(state));
}

void Session::setRuntimeStateLocked(const std::string& model, const std::string& effort) {
  if (auto rt = record_.setRuntime(model, effort)) {
    out_.broadcastControl(runtimeFrame(rt->model, rt->effort, rt->rev, runtimeEpoch()));
  }
}

void Session::setRuntimeState(const std::string& model, const std::string& effort) {
  std::lock_guard lk(mu);
  setRuntimeStateLocked(model, effort);
}

json Session::runtimeRow() {
  const RunInfo r = record_.get();
  json row = json::object();
  if (!r.harnessId.empty()) row["harness_id"] = r.harnessId;
  if (!r.model.empty()) row["model"] = r.model;
  if (!r.effort.empty()) row["effort"] = r.effort;
  if (r.runtimeRev != 0) {
    row["runtime_revision"] = r.runtimeRev;
    row["runtime_epoch"] = runtimeEpoch();
  }
  if (!r.model.empty() && r.isHermes()) {
    auto levels = harness::hermesModelEffortLevels(harness::hermesLaunchProvider(r.run), r.model);
    if (!levels.empty()) row["effort_levels"] = levels;
  }
  return row;
}

}  // namespace session
