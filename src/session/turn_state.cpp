// Turn state and runtime state: the single setters every writer goes
// through, their revisions and the control frames that tell attached clients.
#include "harness/harness.hpp"
#include "session/control_frames.hpp"
#include "session/session.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace session {

// The change and its frame share one lock hold, so no other state change can slip between taking a
// revision and broadcasting it. A rejected or repeated state ends at the first line and sends
// nothing.
void Session::setTurnState(const StateLock& st, std::string_view state) {
  if (!st->turn.set(state)) return;
  st->out.broadcastControl(turnFrame(st->turn.state(), st->turn.rev()));
  // "idle" and "running" do not settle the latency.
  if (state == "waiting" || state == "done" || state == "error") settleLatency(st, state, wallNow());
}

// Moves the state and revision but sends no frame and settles no latency.
void Session::setExitTurnState(const StateLock& st, std::string_view state) { st->turn.set(state); }

// The temporary lock lives until the full expression ends, so it covers the whole call. Code that
// already holds a StateLock uses the overload above.
void Session::setTurnState(std::string_view state) { setTurnState(state_.lock(), state); }

std::pair<std::string, uint64_t> Session::turnStateSnapshot() {
  auto st = state_.lock();
  // Both values are copied before st releases the lock, so the revision belongs to the state
  // returned with it.
  return {st->turn.state(), st->turn.rev()};
}

bool Session::suppressRestoredHook(std::string_view hookType, std::string_view hookState) {
  return state_.lock()->turn.suppressRestoredHook(hookType, hookState);
}

SessionStatus Session::status() {
  auto st = state_.lock();
  const ConsoleState& c = st->console;
  SessionStatus s;
  s.closed = c.closed();
  s.archived = c.archived();
  s.removed = c.removed();
  s.consoleBornAt = c.bornAt();
  s.savedAt = c.savedAt();
  s.lastOutput = st->out.lastOutput();
  s.lastInput = st->turn.lastInput();
  s.lastResize = c.resizedAt();
  s.turnState = st->turn.state();
  s.turnRev = st->turn.rev();
  s.ptyEpoch = c.epoch();
  s.ringBytes = st->out.ring().size();
  return s;
}

AttentionState Session::attention() { return state_.lock()->turn.get(); }

void Session::setRuntimeState(const StateLock& st, const std::string& model, const std::string& effort) {
  // An empty result sends no frame; otherwise the frame carries the values the record returned,
  // not the arguments.
  if (auto rt = record_.setRuntime(model, effort)) {
    st->out.broadcastControl(runtimeFrame(rt->model, rt->effort, rt->rev, runtimeEpoch()));
  }
}

void Session::setRuntimeState(const std::string& model, const std::string& effort) {
  setRuntimeState(state_.lock(), model, effort);
}

json Session::runtimeRow() {
  const RunInfo r = record_.get();
  json row = json::object();
  if (!r.harnessId.empty()) row["harness_id"] = r.harnessId;
  if (!r.model.empty()) row["model"] = r.model;
  if (!r.effort.empty()) row["effort"] = r.effort;
  // The epoch goes out only together with a nonzero revision.
  if (r.runtimeRev != 0) {
    row["runtime_revision"] = r.runtimeRev;
    row["runtime_epoch"] = runtimeEpoch();
  }
  // Effort levels depend on the provider and the model, so a row without a model has none, and an
  // empty list leaves the key out.
  if (!r.model.empty() && r.isHermes()) {
    auto levels = harness::hermesModelEffortLevels(harness::hermesLaunchProvider(r.run), r.model);
    if (!levels.empty()) row["effort_levels"] = levels;
  }
  return row;
}

}  // namespace session
