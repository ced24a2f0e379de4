#pragma once
// The device registry: every paired device, its token digest, its Ed25519
// key and its flags, shared by every process of the agent through
// "devices.json".
//
// Tokens are bearer secrets, so the file and the map keep only the SHA-256
// digest of each device token (hex, key "token_sha256"); the token itself is
// handed out once, by the operation that issues it. A file written by an
// older build that holds plain tokens under "token" is converted on read.
//
// Several processes change the file (the durable host, the `devices`
// command, pairing). Every change takes an exclusive lock on a lock file
// beside the registry, re-reads the file, applies itself to what it read and
// writes the result, so a change made by one process is never undone by
// another process's whole-file write.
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
#include <vector>

#include "net/ticker.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace identity {

struct Device {
  std::string ID;
  std::string Label;
  std::string PubKeyB64;
  std::string TokenSHA256;  // hex digest of the device token
  std::string Created;
  std::string LastSeen;
  bool Revoked = false;
  bool Trusted = false;
  std::string LastIP;
  bool ExecSeen = false;
  std::string WakeTopic;
  std::string InstallID;
};

// Proof that a registration comes from the holder of the private key: an
// Ed25519 signature (raw 64 bytes) by the registered public key over a
// message the server chose and checked for freshness (a pairing challenge).
struct RegisterProof {
  std::string message;
  std::string signature;
};

struct RegisterResult {
  Device device;
  std::string token;  // the plain device token, shown once
  bool existed = false;
  util::Status err;  // the file write; on failure nothing changed
};

// n random bytes in URL-safe base64 without padding; throws
// std::runtime_error naming the random source when it fails.
std::string randB64(size_t n);

// Hex SHA-256 of a device token, as stored.
std::string tokenDigest(std::string_view token);

// Whether the device's reference time (last seen, else created) parses and
// lies before the cutoff.
bool deviceStale(const Device& d, util::WallTime cutoff);

class IdentityStore {
 public:
  explicit IdentityStore(std::string path);
  ~IdentityStore();
  IdentityStore(const IdentityStore&) = delete;
  IdentityStore& operator=(const IdentityStore&) = delete;

  const std::string& path() const { return path_; }

  // A key that matches an existing device re-registers it (fresh token,
  // revocation cleared, trust kept) only with a valid proof, or when
  // `localOwner` says the caller already owns the files (the `devices`
  // command); otherwise a new untrusted device is made.
  RegisterResult Register(const std::string& pubKey, const std::string& label, const std::string& installID,
                          const std::optional<RegisterProof>& proof = std::nullopt, bool localOwner = false);
  // A pairing re-claim: the device `id` gets a fresh token, the new label and
  // install id, and loses its revocation, but only while it still holds
  // `pubKey`; otherwise a new device is made as by `Register`.
  RegisterResult Reclaim(const std::string& id, const std::string& pubKey, const std::string& label,
                         const std::string& installID);

  // `found` is false for an unknown id. `err` reports a failed file write;
  // the change is then not applied in memory either, so memory and file
  // stay in step.
  struct Change {
    bool found = false;
    util::Status err;
  };
  Change Revoke(const std::string& id);
  Change SetTrusted(const std::string& id, bool trusted);
  bool SetExecSeen(const std::string& id);
  bool SetWakeTopic(const std::string& id, const std::string& topic);
  std::string WakeTopic(const std::string& id);
  std::vector<std::string> WakeTopics();
  // A key is set once: unknown device or the same key again -> neither;
  // a different key already stored -> conflict, nothing changes. `err`
  // reports a failed write of a newly set key (then it is not set).
  struct PubKeyResult {
    bool set = false;
    bool conflict = false;
    util::Status err;
  };
  PubKeyResult SetPubKey(const std::string& id, const std::string& pubKey);

  // The id of the non-revoked device whose token this is, or nullopt.
  std::optional<std::string> TokenDevice(std::string_view token);
  std::optional<Device> Snapshot(std::string_view token);
  bool VerifyEd25519(const std::string& id, std::string_view message, std::string_view signature);

  void markSeen(const std::string& id);
  void Touch(const std::string& id, const std::string& clientAddr);
  // Copies, after re-reading the file when another process changed it.
  std::vector<Device> List();
  std::optional<Device> Get(const std::string& id);

  struct SweepResult {
    std::vector<std::string> revoked, deleted;
    util::Status err;
  };
  SweepResult Sweep(util::WallTime now, std::chrono::hours untrustedAge, std::chrono::hours revokedAge);
  struct PruneResult {
    std::vector<std::string> ids;
    util::Status err;
  };
  PruneResult PruneGroup(const std::string& label, const std::string& keepID, const std::string& callerID);
  PruneResult PruneStale(int days, const std::string& keepID, bool supersede);

  // Re-reads the file when another process changed it.
  void reloadIfChanged();
  // Writes pending last-seen data now (the flush loop does it every 45 s).
  util::Status flushSeen();
  // Starts / stops the last-seen flush every 45 s (a timer of the process's
  // loops; the flush on a worker). Stop waits for a flush under way.
  void startFlushLoop(std::chrono::milliseconds every = std::chrono::seconds(45));
  void stopFlushLoop();

 private:
  struct Stamp {
    uint64_t ino = 0, size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Seen {
    std::string lastSeen, lastIP;
  };
  using Map = std::map<std::string, Device>;

  std::optional<Stamp> statFile() const;
  // Reads and decodes the file; nullopt when it is missing. A damaged file
  // is moved aside (the store loader's rule): the records that could be read
  // are returned and `damaged` is set, so callers keep what memory holds
  // beside them. `converted` is set when plain tokens were found and digested.
  std::optional<Map> readFile(bool* converted, bool* damaged) const;
  // Runs `fn` on the file's current content under the cross-process lock and
  // writes the result when `fn` says it changed something. Memory follows the
  // file: on a failed write it is left as the file is.
  util::Status mutate(const std::function<bool(Map&)>& fn);
  void applySeenLocked(Map& m) const;

  std::string path_;
  mutable std::shared_mutex mu_;
  Stamp stamp_;
  bool dirty_ = false;
  Map devices_;
  std::map<std::string, Seen> seen_;  // last-seen data not yet written
  std::mutex writeMu_;                // serialises this process's writes

  std::mutex loopMu_;
  std::shared_ptr<net::Ticker> flusher_;  // (loopMu_)
};

// The file path: "QUORVEL_BETA_DEVICES", else "devices.json" in the base
// state folder.
std::string identityStorePath();
}  // namespace identity
