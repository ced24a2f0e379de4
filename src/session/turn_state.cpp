// Turn state and runtime state: the single setters every writer goes
// through, their revisions and the control frames that tell attached clients.
#include "harness/harness.hpp"
#include "session/control_frames.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace session {

bool validTurnState(std::string_view state) {
  return state == "idle" || state == "running" || state == "waiting" || state == "done" || state == "error";
}

void Session::setTurnStateLocked(std::string_view state) {
  if (!validTurnState(state) || state == turnState) return;
  turnState = std::string(state);
  turnRev += 1;
  broadcastControlLocked(turnFrame(turnState, turnRev));
  if (state == "waiting" || state == "done" || state == "error") settleLatencyLocked(state, util::now());
}

void Session::setExitTurnStateLocked(std::string_view state) {
  if (!validTurnState(state) || state == turnState) return;
  turnState = std::string(state);
  turnRev += 1;
}

void Session::setTurnState(std::string_view state) {
  std::lock_guard lk(mu);
  setTurnStateLocked(state);
}

std::pair<std::string, uint64_t> Session::turnStateSnapshot() {
  std::lock_guard lk(mu);
  return {turnState, turnRev};
}

bool Session::suppressRestoredHook(std::string_view hookType, std::string_view hookState) {
  std::lock_guard lk(mu);
  if (!restoreNeedsInput) return false;
  if (hookType == "done") return true;
  if (hookType == "status") return util::equalFold(util::trimSpace(hookState), "running");
  return false;
}

void Session::setRuntimeStateLocked(const std::string& model, const std::string& effort) {
  if (auto rt = record_.setRuntime(model, effort)) {
    broadcastControlLocked(runtimeFrame(rt->model, rt->effort, rt->rev, runtimeEpoch()));
  }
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
