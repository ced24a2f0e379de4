#pragma once
// The fabric store: registered apps, their grants, submitted tasks and
// evidence, held in memory behind one read/write lock and written whole to
// one JSON file after every change. A change whose write fails is rolled
// back in memory, so memory and file never disagree. Lock order: the store's
// lock before the event ring's.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fabric/fabric_manifest.hpp"
#include "util/result.hpp"

namespace fabric {

struct fabricApp {
  std::string AppID;
  std::string Name;
  std::string Version;
  std::string PublicKey;
  std::vector<std::string> Capabilities;
  std::string RegisteredAt;
};

struct fabricGrant {
  std::string ID;
  std::string AppID;
  std::vector<std::string> Capabilities;
  std::string TokenHash;
  std::string CreatedAt;
  std::string ExpiresAt;
  bool Revoked = false;
};

struct fabricTask {
  std::string ID;
  std::string AppID;
  std::string Type;
  std::string Target;
  std::string Payload;  // raw JSON as submitted
  std::string Status;
  std::string Result;   // raw JSON, empty when none
  std::vector<std::string> EvidenceIDs;
  std::string RunID;
  std::string IdempotencyKey;
  std::string RequestSHA256;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct fabricEvidence {
  std::string ID;
  std::string AppID;
  std::string TaskID;
  std::string Kind;
  std::string Payload;  // raw JSON as received
  std::string SHA256;
  std::string IdempotencyKey;
  std::string CreatedAt;
};

struct fabricState {
  std::map<std::string, fabricApp> Apps;
  std::map<std::string, fabricGrant> Grants;
  std::map<std::string, fabricTask> Tasks;
  std::map<std::string, fabricEvidence> Evidence;
};

struct IssuedGrant {
  fabricGrant grant;  // token hash emptied
  std::string token;
};
struct SubmittedTask {
  fabricTask task;
  bool replayed = false;
};
struct WrittenEvidence {
  fabricEvidence evidence;
  bool replayed = false;
};

class fabricStoreT {
 public:
  explicit fabricStoreT(std::string path);

  const std::string& path() const { return path_; }

  // Apps (manifest registration).
  util::Result<fabricApp> registerApp(fabricManifest m);
  std::vector<fabricApp> apps() const;  // by app id

  // Grants. `lifetimeSeconds` <= 0 means 30 days.
  util::Result<IssuedGrant> issue(const std::string& appID, const std::vector<std::string>& capabilities,
                                  int64_t lifetimeSeconds);
  std::optional<fabricGrant> authenticate(const std::string& token) const;
  bool revoke(const std::string& id);
  std::vector<fabricGrant> grants() const;  // newest first, hashes emptied

  // Tasks and evidence.
  util::Result<SubmittedTask> createTask(const std::string& appID, const std::string& key, const std::string& type,
                                         const std::string& target, const std::string& payload);
  std::vector<fabricTask> tasksForApp(const std::string& appID) const;
  util::Result<WrittenEvidence> addEvidence(const std::string& appID, const std::string& key,
                                            const std::string& taskID, const std::string& kind,
                                            const std::string& payload);

  // Lifecycle.
  util::Result<fabricTask> claimTask();
  util::Result<fabricTask> claimTaskID(const std::string& id);
  util::Status bindTaskRun(const std::string& taskID, const std::string& runID);
  util::Result<fabricTask> taskForRun(const std::string& runID) const;
  util::Result<fabricTask> completeTask(const std::string& id, const std::string& status, const std::string& result,
                                        const std::vector<std::string>& evidenceIDs);
  std::vector<fabricTask> allTasks() const;  // every app, newest first, internal fields cleared

  // Loading (never fails; a damaged file is moved aside).
  void loadFromFile();
  // Writes the whole state; the caller holds the write lock.
  util::Status persistLocked();

  // Tests: the random source of ids and tokens, and a copy of the state.
  void setRandomForTest(std::function<std::string(size_t)> f);
  fabricState snapshotForTest() const;
  // Places a task as it stands (created_at included) and writes the file.
  util::Status putTaskForTest(const fabricTask& t);

 private:
  std::string newID(const char* prefix, size_t bytes);
  void forgetEncoding(const std::string& id);
  std::string encodeLocked();

  mutable std::shared_mutex mu_;
  std::string path_;
  fabricState state_;
  std::function<std::string(size_t)> rand_;
  // Encoded file text of each task and evidence record, so a write costs a
  // copy of the unchanged records rather than encoding them again.
  std::unordered_map<std::string, std::string> encoded_;
};

// TARVIK_FABRIC_STATE trimmed, else "fabric_v1.json" in the base state folder.
std::string fabricStatePath();
std::shared_ptr<fabricStoreT> loadFabricStore(const std::string& path);
// The process-wide store, loaded on first use.
std::shared_ptr<fabricStoreT> fabricStore();
// Tests: install a store (null: load anew on next use).
void setFabricStoreForTest(std::shared_ptr<fabricStoreT> s);

// Copies that leave the agent.
fabricTask publicTask(fabricTask t);
fabricEvidence publicEvidence(fabricEvidence e);

}  // namespace fabric
