// Task submission and evidence: contracts checked outside the lock, the
// idempotency lookup, creation and write under one hold of it.
#include <algorithm>
#include <mutex>
#include <optional>

#include "fabric/fabric_codec.hpp"
#include "fabric/fabric_contracts.hpp"
#include "fabric/fabric_events.hpp"
#include "fabric/fabric_json.hpp"
#include "fabric/fabric_metrics.hpp"
#include "fabric/fabric_packed.hpp"
#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fabric {

namespace {

// Puts a zero byte between the fields so that text moving from one to the next changes the hash:
// target "ab" with payload "1" and target "a" with payload "b1" would otherwise be hashed as the
// same bytes. The caller passes type and target already normalised but the payload byte for byte,
// so a retry that only spaces its JSON differently counts as another request.
std::string requestHash(const std::string& type, const std::string& target, const std::string& payload) {
  std::string buf;
  buf.reserve(type.size() + target.size() + payload.size() + 2);
  buf += type;
  buf.push_back('\0');
  buf += target;
  buf.push_back('\0');
  buf += payload;
  return util::sha256Hex(buf);
}

}  // namespace

// Validates and hashes before any lock is taken, then hands the lookup and the write to
// commitGrouped as one change. A rejected envelope or payload therefore never joins a group or
// holds up other submissions.
util::Result<SubmittedTask> fabricStoreT::createTask(const std::string& appID, const std::string& keyIn,
                                                     const std::string& typeIn, const std::string& targetIn,
                                                     const std::string& payload) {
  // Only the type is lower-cased; target and key keep their case, so "Job-1" and "job-1" are two
  // different keys.
  std::string type = util::toLower(util::trimSpace(typeIn));
  std::string target(util::trimSpace(targetIn));
  std::string key(util::trimSpace(keyIn));
  if (!validIdempotencyKey(key)) {
    events_.emit("contract.reject", appID, "task", false, "valid Idempotency-Key required");
    return util::fail("valid Idempotency-Key required");
  }
  if (!fabricTaskScope(type)) {
    events_.emit("contract.reject", appID, "task", false, "invalid task envelope: " + type);
    return util::fail("invalid task envelope");
  }
  if (auto v = validateFabricTaskPayload(type, payload); !v) {
    events_.emit("contract.reject", appID, "task", false, "invalid task payload: " + v.error());
    return util::fail(v.error());
  }
  std::string hash = requestHash(type, target, payload);

  // The lookup, the new task and its journal line, under the write lock in
  // a group of submissions that share one flush.
  auto submit = [&]() -> util::Result<SubmittedTask> {
    if (auto found = taskByKey_.find(appID, key)) {
      const std::string& id = (*found)->first;
      const packedTask& t = *(*found)->second;
      // A stored task with an empty hash has nothing to compare, so its key alone is enough for a
      // replay.
      if (!t.requestSHA256().empty() && t.requestSHA256() != hash) {
        metrics_.count(FabricCounter::IdempotencyConflicts);
        events_.emit("contract.reject", appID, id, false, "idempotency key reused with a different request");
        return util::fail("idempotency key reused with different request");
      }
      metrics_.count(FabricCounter::TasksReplayed);
      events_.emit("task.replay", appID, id, true);
      // The copy shows the task as it stands now, so a late retry may see a status other than
      // "queued". This path returns before the room check, which lets an app at its bound still
      // get answers for keys it has already used.
      fabricTask copy = t.unpack();
      copy.RequestSHA256.clear();
      return SubmittedTask{std::move(copy), true};
    }
    // A failed random source must not yield one id for many tasks: each new
    // task would overwrite the last.
    std::string id = newID("task_", 12);
    if (id.empty()) return util::fail("entropy unavailable");
    std::string now = util::rfc3339(util::now());
    fabricTask t{id, appID, type, target, payload, "queued", "", {}, "", key, hash, now, now};
    if (tasks_.count(id)) return util::fail("entropy unavailable");
    // Drafted before the room check because the bound is measured on the text of the record, not
    // on the payload alone; the same draft is then written.
    auto draft = draftTask(t);
    if (auto room = checkRoomLocked(appID, draft.text.size()); !room) {
      events_.emit("contract.reject", appID, "task", false, room.error());
      return util::fail(room.error());
    }
    if (auto s = putTaskLocked(id, draft); !s) return util::fail(s.error());
    return SubmittedTask{std::move(t), false};
  };
  // Filled by whichever callback ran last: apply stores the outcome of submit, and fail replaces
  // it when the flush fails, so a task that was rolled back is not reported as created. Both
  // callbacks refer to locals of this call, so commitGrouped must be finished with the change when
  // it returns.
  std::optional<util::Result<SubmittedTask>> out;
  GroupedChange change{[&] { out = submit(); }, [&](const std::string& error) { out = util::fail(error); }};
  commitGrouped(change);
  if (!out) return util::fail("task not submitted");
  // Counted only once the group is through, since a failed flush would have undone the task;
  // replays were already counted inside submit.
  if (*out && !(*out)->replayed) {
    metrics_.count(FabricCounter::TasksSubmitted);
    events_.emit("task.create", appID, (*out)->task.ID, true);
  }
  return std::move(*out);
}

// Walks every task of the store and copies the app's own under the shared lock, then sorts the
// copies after releasing it so that writers wait less. Creation times are compared as text, newest
// first, and tasks with equal times stay in id order, which is the order of the map.
std::vector<fabricTask> fabricStoreT::tasksForApp(const std::string& appID) const {
  std::vector<fabricTask> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, t] : tasks_)
      if (t->appID() == appID) out.push_back(publicTask(t->unpack()));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const fabricTask& a, const fabricTask& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

// Holds the write lock from the ownership check to the journal write, so two calls with the same
// key cannot both create a record. Unlike createTask it does not go through commitGrouped.
util::Result<WrittenEvidence> fabricStoreT::addEvidence(const std::string& appID, const std::string& keyIn,
                                                        const std::string& taskIDIn, const std::string& kindIn,
                                                        const std::string& payload) {
  std::string key(util::trimSpace(keyIn));
  std::string taskID(util::trimSpace(taskIDIn));
  std::string kind = util::toLower(util::trimSpace(kindIn));
  if (!validIdempotencyKey(key) || kind.empty() || !validJSON(payload)) {
    events_.emit("contract.reject", appID, taskID, false, "invalid evidence envelope");
    return util::fail("invalid evidence envelope");
  }
  std::unique_lock lk(mu_);
  // Evidence may name no task at all. When it names one, an unknown id and another app's task get
  // the same answer, so the caller cannot tell which it was.
  if (!taskID.empty()) {
    auto it = tasks_.find(taskID);
    if (it == tasks_.end() || it->second->appID() != appID) {
      events_.emit("contract.reject", appID, taskID, false, "evidence task not owned by app");
      return util::fail("task not owned by app");
    }
  }
  if (auto found = evidenceByKey_.find(appID, key))
    return WrittenEvidence{publicEvidence((*found)->second->unpack()), true};

  std::string id = newID("ev_", 12);
  if (id.empty() || evidence_.count(id)) return util::fail("entropy unavailable");
  // The digest covers the payload exactly as received, before any packing.
  fabricEvidence e{id, appID, taskID, kind, payload, util::sha256Hex(payload), key, util::rfc3339(util::now())};
  auto draft = draftEvidence(e);
  if (auto room = checkRoomLocked(appID, draft.text.size()); !room) {
    events_.emit("contract.reject", appID, taskID, false, room.error());
    return util::fail(room.error());
  }
  if (auto s = putEvidenceLocked(id, draft); !s) return util::fail(s.error());
  metrics_.count(FabricCounter::EvidenceWritten);
  events_.emit("evidence.add", appID, id, true);
  return WrittenEvidence{publicEvidence(std::move(e)), false};
}

}  // namespace fabric
