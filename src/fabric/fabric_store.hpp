#pragma once
// The fabric store: registered apps, their grants, submitted tasks and
// evidence, held in memory behind one read/write lock. Every change appends
// the changed record to the store's journal and flushes it before it is
// answered (task submissions that arrive together share one flush); the
// store file ("fabric_v1.json", its format unchanged for readers) is
// rewritten from memory in the background once the journal has grown or the
// store has been quiet for a moment (fabric_journal.hpp). A change whose
// append or flush fails is rolled back in memory, so memory and disk never
// disagree. Tasks and evidence are held packed, one block per record
// (fabric_packed.hpp), and a load reads them the quick way where it can
// (fabric_quick_read.hpp). What one app may store is bounded. Lock order: the
// compaction lock, then the store's lock, then the event ring's and the
// compaction wake-up lock; the submissions' group lock is never held with
// any of them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_journal.hpp"
#include "fabric/fabric_manifest.hpp"
#include "fabric/fabric_metrics.hpp"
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
  std::string Result;  // raw JSON, empty when none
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

// What one app may store (its tasks and evidence as written in the store
// file): TARVIK_FABRIC_APP_MAX_MB mebibytes, 64 by default, 0 for no bound.
uint64_t fabricAppByteLimit();

class packedTask;
class packedEvidence;
struct fabricTaskDraft;
struct fabricEvidenceDraft;

// Every record of the store file, section by section in key order: apps and
// grants as their text, tasks and evidence as the records themselves
// (shared, so a compaction writes them out without the lock).
struct fabricStoreTexts {
  std::vector<std::string> apps, grants;
  std::vector<std::shared_ptr<const packedTask>> tasks;
  std::vector<std::shared_ptr<const packedEvidence>> evidence;
};

// What a store is made with besides its file.
struct fabricStoreOptions {
  // The source of ids and tokens: `n` random bytes as text, empty when none
  // could be had (util::randToken when not given).
  std::function<std::string(size_t)> random;
  // Puts the journal's written lines on disk (fabricJournal's flush).
  std::function<bool(int fd)> flush;
  // Told how many submissions wait for the next flush each time one joins
  // them.
  std::function<void(size_t waiting)> queued;
  // Told when a load has the store file open, before it reads it (tests
  // change the file then).
  std::function<void()> fileOpened;
};

class fabricStoreT {
 public:
  explicit fabricStoreT(std::string path, fabricStoreOptions options = {});
  ~fabricStoreT();
  fabricStoreT(const fabricStoreT&) = delete;
  fabricStoreT& operator=(const fabricStoreT&) = delete;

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
  util::Result<WrittenEvidence> addEvidence(const std::string& appID, const std::string& key, const std::string& taskID,
                                            const std::string& kind, const std::string& payload);

  // Lifecycle.
  util::Result<fabricTask> claimTask();
  util::Result<fabricTask> claimTaskID(const std::string& id);
  util::Status bindTaskRun(const std::string& taskID, const std::string& runID);
  util::Result<fabricTask> taskForRun(const std::string& runID) const;
  util::Result<fabricTask> completeTask(const std::string& id, const std::string& status, const std::string& result,
                                        const std::vector<std::string>& evidenceIDs);
  std::vector<fabricTask> allTasks() const;  // every app, newest first, internal fields cleared

  // Loading (never fails; a damaged file is moved aside): the store file,
  // then the journal over it.
  void loadFromFile();
  // Writes the whole state to the store file now and retires the journal
  // lines it covers (also done in the background).
  util::Status compactNow();
  // Bytes the app's tasks and evidence take in the store file.
  uint64_t appBytes(const std::string& appID) const;

  // What this store decided and counted since it was made.
  const fabricEvents& events() const { return events_; }
  const fabricMetrics& metrics() const { return metrics_; }

  // Tests: a copy of the state.
  fabricState snapshotForTest() const;

 private:
  using TaskMap = std::map<std::string, std::shared_ptr<const packedTask>>;
  using EvidenceMap = std::map<std::string, std::shared_ptr<const packedEvidence>>;

  // An app's idempotency keys to its records: the hash of app and key to
  // the record's place in its map, the record itself holding both for the
  // comparison (a few words per record where a string index would copy
  // every key). Open addressing in one array: a load of a hundred thousand
  // records fills it without an allocation per record. The maps never drop
  // a record that is indexed.
  template <class Map>
  class KeyIndex {
   public:
    using It = typename Map::const_iterator;
    std::optional<It> find(std::string_view appID, std::string_view key) const;
    // The record at `it` now answers for its app and key (none when empty).
    void put(It it);
    void clear() {
      slots_.clear();
      used_ = 0;
    }
    void reserve(size_t n);

   private:
    struct Slot {
      uint64_t hash = 0;
      std::optional<It> it;
    };
    void grow(size_t slots);
    std::vector<Slot> slots_;  // a power of two in size, at most half used
    size_t used_ = 0;
  };

  // Submissions share flushes: a submission that arrives while another's
  // flush runs waits for the next one, which the first of the waiters runs
  // for all of them. Under one hold of the write lock it makes each change
  // (apply: writing its journal line unflushed), flushes once, and answers;
  // a failed flush cuts every line of the group back and undoes its changes,
  // so what others can see of the store is always on disk.
  struct GroupedChange {
    std::function<void()> apply;                   // under the write lock
    std::function<void(const std::string&)> fail;  // the flush failed
    bool done = false;                             // (groupMu_)
  };
  void commitGrouped(GroupedChange& c);
  void runGroup(const std::vector<GroupedChange*>& group);

  std::string newID(const char* prefix, size_t bytes);
  // Records one changed app or grant: appends it to the journal. The caller
  // holds the write lock and puts the record back when this fails.
  util::Status persistAppLocked(const std::string& id);
  util::Status persistGrantLocked(const std::string& id);
  // Records a new or changed task or evidence record under `key`: appends
  // its text (drafted with draftTask or draftEvidence) to the journal and,
  // once that holds, puts it in place. On failure nothing changed.
  util::Status putTaskLocked(const std::string& key, const fabricTaskDraft& d);
  util::Status putTaskLocked(const std::string& key, const fabricTask& t);
  util::Status putEvidenceLocked(const std::string& key, const fabricEvidenceDraft& d);
  template <class Map, class Rec>
  util::Status putRecordLocked(const char* section, Map& map, KeyIndex<Map>& index, const std::string& key,
                               const Rec& rec, const std::string& text);
  util::Status appendLocked(const char* section, const std::string& text);
  // An app's bytes in the store file, as records come and go.
  void addBytes(std::string_view appID, uint64_t n);
  void subBytes(std::string_view appID, uint64_t n);
  // Whether `extra` more bytes would take the app past its bound.
  util::Status checkRoomLocked(std::string_view appID, uint64_t extra) const;
  // Rebuilds the byte counts and idempotency indexes from the records.
  void indexLocked();

  fabricStoreTexts textsLocked() const;

  // Background compaction.
  void noteAppendLocked();
  void compactLoop(std::stop_token st);
  util::Status compactOnce();

  mutable std::shared_mutex mu_;
  std::string path_;
  std::map<std::string, fabricApp> apps_;
  std::map<std::string, fabricGrant> grants_;
  TaskMap tasks_;
  EvidenceMap evidence_;
  std::function<std::string(size_t)> rand_;
  fabricJournal journal_;
  uint64_t limit_;
  std::map<std::string, uint64_t, std::less<>> appBytes_;
  KeyIndex<TaskMap> taskByKey_;
  KeyIndex<EvidenceMap> evidenceByKey_;
  uint64_t baseBytes_ = 0;  // size of the store file as last written or read
  fabricEvents events_;
  fabricMetrics metrics_;
  bool grouping_ = false;                    // (mu_) appends are flushed for the group
  std::vector<std::function<void()>> undo_;  // (mu_) of the group's changes, oldest first

  std::mutex groupMu_;
  std::condition_variable groupCv_;
  std::vector<GroupedChange*> groupQueue_;
  bool groupRunning_ = false;
  std::function<void(size_t)> queued_;
  std::function<void()> fileOpened_;

  std::mutex compactMu_;  // one compaction at a time
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool pending_ = false;  // journal lines not yet in the store file
  uint64_t appends_ = 0;
  uint64_t journalBytes_ = 0, fileBytes_ = 0;
  std::chrono::steady_clock::time_point lastAppend_{};
  std::jthread compactor_;
};

using fabricStorePtr = std::shared_ptr<fabricStoreT>;

// TARVIK_FABRIC_STATE trimmed, else "fabric_v1.json" in the base state folder.
std::string fabricStatePath();
fabricStorePtr loadFabricStore(const std::string& path, fabricStoreOptions options = {});
// The process-wide store, loaded on first use.
fabricStorePtr fabricStore();

// Copies that leave the agent.
fabricTask publicTask(fabricTask t);
fabricEvidence publicEvidence(fabricEvidence e);

}  // namespace fabric
