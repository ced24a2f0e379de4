// The task lifecycle: queued → running (claim) → bound to a run → a terminal
// status. Every transition happens under one hold of the write lock.
#include <algorithm>
#include <mutex>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_json.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/timefmt.hpp"

namespace fabric {

namespace {

// Sets status and updated_at, writes, and puts both back when the write fails.
template <class Persist>
util::Result<fabricTask> startRunning(fabricTask& t, Persist&& persist) {
  std::string oldStatus = t.Status, oldUpdated = t.UpdatedAt;
  t.Status = "running";
  t.UpdatedAt = util::rfc3339(util::now());
  if (auto s = persist(t.ID); !s) {
    t.Status = oldStatus;
    t.UpdatedAt = oldUpdated;
    return util::fail(s.error());
  }
  return publicTask(t);
}

}  // namespace

util::Result<fabricTask> fabricStoreT::claimTask() {
  std::unique_lock lk(mu_);
  fabricTask* oldest = nullptr;
  for (auto& [id, t] : state_.Tasks)
    if (t.Status == "queued" && (!oldest || t.CreatedAt < oldest->CreatedAt)) oldest = &t;
  if (!oldest) return util::fail("no queued task");
  return startRunning(*oldest, [&](const std::string& id) { return persistTaskLocked(id); });
}

util::Result<fabricTask> fabricStoreT::claimTaskID(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = state_.Tasks.find(id);
  if (it == state_.Tasks.end() || it->second.Status != "queued") return util::fail("task is not queued");
  return startRunning(it->second, [&](const std::string& i) { return persistTaskLocked(i); });
}

util::Status fabricStoreT::bindTaskRun(const std::string& taskID, const std::string& runID) {
  std::unique_lock lk(mu_);
  auto it = state_.Tasks.find(taskID);
  if (it == state_.Tasks.end() || it->second.Status != "running") return util::fail("task is not running");
  fabricTask& t = it->second;
  std::string oldRun = t.RunID, oldUpdated = t.UpdatedAt;
  t.RunID = runID;
  t.UpdatedAt = util::rfc3339(util::now());
  if (auto s = persistTaskLocked(taskID); !s) {
    t.RunID = oldRun;
    t.UpdatedAt = oldUpdated;
    return s;
  }
  return {};
}

util::Result<fabricTask> fabricStoreT::taskForRun(const std::string& runID) const {
  std::shared_lock lk(mu_);
  for (const auto& [id, t] : state_.Tasks)
    if (t.RunID == runID && t.Status == "running") return publicTask(t);
  return util::fail("no Fabric task for run");
}

util::Result<fabricTask> fabricStoreT::completeTask(const std::string& id, const std::string& status,
                                                    const std::string& result,
                                                    const std::vector<std::string>& evidenceIDs) {
  if (status != "done" && status != "error" && status != "cancelled") return util::fail("invalid terminal status");
  if (!result.empty() && !validJSON(result)) return util::fail("invalid result");
  std::unique_lock lk(mu_);
  auto it = state_.Tasks.find(id);
  if (it == state_.Tasks.end()) return util::fail("task not found");
  fabricTask& t = it->second;
  if (t.Status != "running" && t.Status != "queued") return util::fail("task already terminal");
  for (const auto& ev : evidenceIDs) {
    auto e = state_.Evidence.find(ev);
    if (e == state_.Evidence.end() || e->second.AppID != t.AppID) return util::fail("invalid evidence reference");
  }
  std::string oldStatus = t.Status, oldResult = t.Result, oldUpdated = t.UpdatedAt;
  std::vector<std::string> oldEvidence = t.EvidenceIDs;
  t.Status = status;
  t.Result = result;
  t.EvidenceIDs = evidenceIDs;
  t.UpdatedAt = util::rfc3339(util::now());
  if (auto s = persistTaskLocked(id); !s) {
    t.Status = oldStatus;
    t.Result = oldResult;
    t.EvidenceIDs = oldEvidence;
    t.UpdatedAt = oldUpdated;
    return util::fail(s.error());
  }
  fabricRecordTerminal(t);
  fabricEmit("task.complete", t.AppID, id, true, status);
  return publicTask(t);
}

std::vector<fabricTask> fabricStoreT::allTasks() const {
  std::vector<fabricTask> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(state_.Tasks.size());
    for (const auto& [id, t] : state_.Tasks) out.push_back(publicTask(t));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const fabricTask& a, const fabricTask& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

}  // namespace fabric
