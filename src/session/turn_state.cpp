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

bool Session::isHermesLocked() const {
  return HarnessID == "hermes" || Provider.find("hermes") != std::string::npos;
}

void Session::setRuntimeStateLocked(const std::string& model, const std::string& effort) {
  bool changed = false;
  if (!model.empty() && model != Model) {
    Model = model;
    // A later revival relaunches Hermes with the model (and its provider).
    if (isHermesLocked()) Run = harness::applyHermesRuntimeSelection(Run, Model);
    changed = true;
  }
  if (!effort.empty() && effort != Effort) {
    Effort = effort;
    changed = true;
  }
  if (!changed) return;
  runtimeRev += 1;
  broadcastControlLocked(runtimeFrame(Model, Effort, runtimeRev, runtimeEpoch()));
}

std::tuple<std::string, std::string, uint64_t> Session::runtimeStateSnapshot() {
  std::lock_guard lk(mu);
  return {Model, Effort, runtimeRev};
}

json Session::runtimeRow() {
  std::string harnessId, model, effort, run;
  uint64_t rev;
  bool hermes;
  {
    std::lock_guard lk(mu);
    harnessId = HarnessID;
    model = Model;
    effort = Effort;
    run = Run;
    rev = runtimeRev;
    hermes = isHermesLocked();
  }
  json row = json::object();
  if (!harnessId.empty()) row["harness_id"] = harnessId;
  if (!model.empty()) row["model"] = model;
  if (!effort.empty()) row["effort"] = effort;
  if (rev != 0) {
    row["runtime_revision"] = rev;
    row["runtime_epoch"] = runtimeEpoch();
  }
  if (!model.empty() && hermes) {
    auto levels = harness::hermesModelEffortLevels(harness::hermesLaunchProvider(run), model);
    if (!levels.empty()) row["effort_levels"] = levels;
  }
  return row;
}

}  // namespace session
