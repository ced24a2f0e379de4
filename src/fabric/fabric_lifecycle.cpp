// The task lifecycle: queued → running (claim) → bound to a run → a terminal
// status. Every transition happens under one hold of the write lock.
#include <algorithm>
#include <mutex>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_json.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_packed.hpp"
#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/timefmt.hpp"

namespace fabric {

namespace {

// The task as it stands once claimed.
fabricTask running(const packedTask& rec) {
  fabricTask t = rec.unpack();
  t.Status = "running";
  t.UpdatedAt = util::rfc3339(util::now());
  return t;
}

}  // namespace

// Claims the queued task with the smallest created_at, found by scanning the whole map. The stamps
// are compared as text, and the strict less-than keeps the first entry in map order when two are
// equal. The write lock is held from the scan to the put, so two callers cannot claim the same
// task and `oldest` stays valid.
util::Result<fabricTask> fabricStoreT::claimTask() {
  std::unique_lock lk(mu_);
  const TaskMap::value_type* oldest = nullptr;
  for (const auto& entry : tasks_) {
    const packedTask& t = *entry.second;
    if (t.status() == "queued" && (!oldest || t.createdAt() < oldest->second->createdAt())) oldest = &entry;
  }
  if (!oldest) return util::fail("no queued task");
  fabricTask t = running(*oldest->second);
  if (auto s = putTaskLocked(oldest->first, t); !s) return util::fail(s.error());
  return publicTask(std::move(t));
}

util::Result<fabricTask> fabricStoreT::claimTaskID(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = tasks_.find(id);
  // An unknown id and a task past the queue give the same error, so a caller cannot tell them
  // apart from the answer.
  if (it == tasks_.end() || it->second->status() != "queued") return util::fail("task is not queued");
  fabricTask t = running(*it->second);
  if (auto s = putTaskLocked(it->first, t); !s) return util::fail(s.error());
  return publicTask(std::move(t));
}

// Sets the run id of a claimed task and leaves its status alone. An earlier run id is not checked
// for, so a second call while the task is running replaces it.
util::Status fabricStoreT::bindTaskRun(const std::string& taskID, const std::string& runID) {
  std::unique_lock lk(mu_);
  auto it = tasks_.find(taskID);
  if (it == tasks_.end() || it->second->status() != "running") return util::fail("task is not running");
  fabricTask t = it->second->unpack();
  t.RunID = runID;
  t.UpdatedAt = util::rfc3339(util::now());
  return putTaskLocked(it->first, t);
}

util::Result<fabricTask> fabricStoreT::taskForRun(const std::string& runID) const {
  std::shared_lock lk(mu_);
  // The status test matters because completeTask leaves RunID in place: a finished task still
  // carries its run's id but must not be found here.
  for (const auto& [id, t] : tasks_)
    if (t->runID() == runID && t->status() == "running") return publicTask(t->unpack());
  return util::fail("no Fabric task for run");
}

util::Result<fabricTask> fabricStoreT::completeTask(const std::string& id, const std::string& status,
                                                    const std::string& result,
                                                    const std::vector<std::string>& evidenceIDs) {
  if (status != "done" && status != "error" && status != "cancelled") return util::fail("invalid terminal status");
  // An empty result means none was given and skips the test; anything else must be one well-formed
  // JSON value.
  if (!result.empty() && !validJSON(result)) return util::fail("invalid result");
  std::unique_lock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return util::fail("task not found");
  // Queued is accepted besides running, so a task can be ended, say cancelled, without ever being
  // claimed.
  if (it->second->status() != "running" && it->second->status() != "queued") return util::fail("task already terminal");
  // Each reference must name stored evidence of the task's own app. This runs before anything
  // changes, so one bad id leaves the task as it was.
  for (const auto& ev : evidenceIDs) {
    auto e = evidence_.find(ev);
    if (e == evidence_.end() || e->second->appID() != it->second->appID())
      return util::fail("invalid evidence reference");
  }
  fabricTask t = it->second->unpack();
  t.Status = status;
  t.Result = result;
  t.EvidenceIDs = evidenceIDs;
  t.UpdatedAt = util::rfc3339(util::now());
  // The counters and the event come after the put, so a change that could not be stored is neither
  // counted nor announced.
  if (auto s = putTaskLocked(it->first, t); !s) return util::fail(s.error());
  metrics_.recordTerminal(t);
  events_.emit("task.complete", t.AppID, id, true, status);
  return publicTask(std::move(t));
}

std::vector<fabricTask> fabricStoreT::allTasks() const {
  std::vector<fabricTask> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) out.push_back(publicTask(t->unpack()));
  }
  // Sorting works on the copies, after the shared lock is released, so it does not hold up
  // writers. Newest come first; equal stamps keep map order.
  std::stable_sort(out.begin(), out.end(),
                   [](const fabricTask& a, const fabricTask& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

}  // namespace fabric
