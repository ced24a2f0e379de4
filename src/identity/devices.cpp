/*
 * Keeps the registry of devices and their token digests in a JSON file that several processes may
 * share, with a copy in memory for lookups. Changes go through one routine that takes the file
 * lock, reads the file again, applies the change to a copy and writes it out before memory
 * follows. Many lookups first compare the file's stamp and reload when another process has
 * written. Last-seen times are collected in memory and merged into the next write, or flushed by a
 * timer. Connections of revoked or deleted devices are closed only after the write has succeeded.
 */
#include "identity/devices.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "identity/live_connections.hpp"
#include "net/event_loop.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace identity {

// ---------------------------------------------------------------- helpers

std::string randB64(size_t n) {
  try {
    return util::base64UrlEncode(util::randomBytes(n));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("crypto/rand: random source failed: ") + e.what());
  }
}

std::string tokenDigest(std::string_view token) { return util::sha256Hex(token); }

// The age counts from the last use, or from creation for a device never used. A time that does not
// parse makes the device not stale, so a damaged date never gets one revoked or deleted.
bool deviceStale(const Device& d, util::WallTime cutoff) {
  const std::string& ref = d.LastSeen.empty() ? d.Created : d.LastSeen;
  auto t = util::parseRFC3339(ref);
  return t && *t < cutoff;
}

namespace {

// Empty texts and false flags are left out, and `str` and `flag` read a missing key as just these
// values, so a record survives the round trip.
ordered_json encodeDevice(const Device& d) {
  ordered_json o;
  o["id"] = d.ID;
  if (!d.Label.empty()) o["label"] = d.Label;
  if (!d.PubKeyB64.empty()) o["pubkey"] = d.PubKeyB64;
  o["token_sha256"] = d.TokenSHA256;
  o["created"] = d.Created;
  if (!d.LastSeen.empty()) o["last_seen"] = d.LastSeen;
  if (d.Revoked) o["revoked"] = true;
  if (d.Trusted) o["trusted"] = true;
  if (!d.LastIP.empty()) o["last_ip"] = d.LastIP;
  if (d.ExecSeen) o["exec_seen"] = true;
  if (!d.WakeTopic.empty()) o["wake_topic"] = d.WakeTopic;
  if (!d.InstallID.empty()) o["install_id"] = d.InstallID;
  return o;
}

std::string encodeDevices(const std::map<std::string, Device>& m) {
  ordered_json arr = ordered_json::array();
  for (const auto& [id, d] : m) arr.push_back(encodeDevice(d));
  // With the `replace` handler, invalid UTF-8 in a label is written as U+FFFD; the default handler
  // would throw and block every save.
  return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string str(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return "";
  return it->get<std::string>();  // throws on a wrong type: the file is undecodable
}
bool flag(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return false;
  return it->get<bool>();
}

// Upper-case digits are refused, because digests are compared byte by byte as text.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Unicode simple case folding through the C.UTF-8 locale's mappings.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  // Created on first use and kept for the life of the process; if that fails, only ASCII letters
  // are folded.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  auto fold = [](char32_t r) -> char32_t {
    if (!loc) return r < 128 ? (char32_t)std::tolower((int)r) : r;
    // Going up and then down joins letters that share a capital: both forms of the small Greek
    // sigma end up the same.
    return (char32_t)::towlower_l((wint_t)::towupper_l((wint_t)r, loc), loc);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    char32_t ra = util::decodeRune(a, i, la), rb = util::decodeRune(b, j, lb);
    if (ra != rb && fold(ra) != fold(rb)) return false;
    // At least one byte is consumed each round, so the loop ends whatever the decoder reports.
    i += la ? la : 1;
    j += lb ? lb : 1;
  }
  // Both must be used up, or a label would equal a longer one that begins with it.
  return i == a.size() && j == b.size();
}

bool ed25519Verify(std::string_view pubKeyB64, std::string_view message, std::string_view signature) {
  auto raw = util::base64Decode(pubKeyB64);
  if (!raw || raw->size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  // No digest is named because Ed25519 hashes the message itself; it also has to be verified in
  // one call.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    // Only 1 means a valid signature; 0 and negative results both count as failure.
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// An exclusive lock on a file beside the registry, shared by every process.
class IdentityFileLock {
 public:
  // Blocks until the lock is granted. Failure is reported through error(), not thrown, so the
  // caller must check it before touching the registry.
  explicit IdentityFileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = "open " + path + ": " + std::strerror(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The message is built before the close, which could change errno.
      err_ = "lock " + path + ": " + std::strerror(errno);
      ::close(fd_);
      // Keeps the destructor from closing the descriptor a second time.
      fd_ = -1;
      return;
    }
  }
  ~IdentityFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  const std::string& error() const { return err_; }

 private:
  int fd_ = -1;
  std::string err_;
};

// Memory and the readable records of a damaged file: a record read from the
// file wins over memory's copy of the same device.
void keepBoth(std::map<std::string, Device>& memory, std::map<std::string, Device> fromFile) {
  // Devices known only to memory stay, since the damaged file may have lost them.
  for (auto& [id, d] : fromFile) memory[id] = std::move(d);
}

// A known device takes a new token: its label and install id when given,
// and it is no longer revoked.
void reissue(Device& d, const std::string& digest, const std::string& label, const std::string& installID,
             RegisterResult& res) {
  // Overwriting the digest ends the old token at once. Id, key, creation time and trust stay as
  // they were.
  d.TokenSHA256 = digest;
  if (!label.empty()) d.Label = label;
  if (!installID.empty()) d.InstallID = installID;
  d.Revoked = false;
  res.device = d;
  res.existed = true;
}

}  // namespace

// ---------------------------------------------------------------- store

IdentityStore::IdentityStore(std::string path) : path_(std::move(path)) {
  bool converted = false, damaged = false;
  // With no file the registry starts empty, and the first change creates it.
  if (auto m = readFile(&converted, &damaged)) {
    devices_ = std::move(*m);
    if (auto st = statFile()) stamp_ = *st;
  }
  // A file with plain tokens is rewritten at once with digests only; the
  // readable records of a damaged one (now aside) are written back.
  if (converted || damaged) (void)mutate([damaged](Map&) { return damaged; });
}

// Only the timer is stopped: last-seen times still pending in memory are not written here.
IdentityStore::~IdentityStore() { stopFlushLoop(); }

// Inode, size and time together tell one version of the file from another; a replacement of equal
// size still differs by its inode or time.
std::optional<IdentityStore::Stamp> IdentityStore::statFile() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  Stamp s;
  s.ino = st.st_ino;
  s.size = (uint64_t)st.st_size;
  s.mtimeNs = (int64_t)st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// Records are decoded one by one, so a bad one is skipped and the rest kept. A missing file gives
// nullopt, which callers must tell apart from an empty registry.
std::optional<IdentityStore::Map> IdentityStore::readFile(bool* converted, bool* damaged) const {
  Map m;
  util::StoreSpec spec{"devices", util::StoreShape::Array, 64u << 20};
  auto load = util::loadJSONStore(path_, spec, [&](const json& arr) {
    std::string damage;
    for (const auto& el : arr) {
      if (el.is_null()) continue;
      if (!el.is_object()) {
        damage = "a device record that is not an object";
        continue;
      }
      try {
        Device d;
        d.ID = str(el, "id");
        // A record without an id cannot be addressed, so it is dropped without calling the file
        // damaged.
        if (d.ID.empty()) continue;
        d.Label = str(el, "label");
        d.PubKeyB64 = str(el, "pubkey");
        d.TokenSHA256 = str(el, "token_sha256");
        // The device stays listed, but TokenDevice skips an empty digest, so no token opens it.
        if (!isHexDigest(d.TokenSHA256)) d.TokenSHA256.clear();
        if (std::string plain = str(el, "token"); !plain.empty()) {
          // Written by an older build: keep only the digest from now on.
          if (d.TokenSHA256.empty()) d.TokenSHA256 = tokenDigest(plain);
          // Set even when a digest was already there, so that the rewrite removes the plain token
          // in that case too.
          if (converted) *converted = true;
        }
        d.Created = str(el, "created");
        d.LastSeen = str(el, "last_seen");
        d.Revoked = flag(el, "revoked");
        d.Trusted = flag(el, "trusted");
        d.LastIP = str(el, "last_ip");
        d.ExecSeen = flag(el, "exec_seen");
        d.WakeTopic = str(el, "wake_topic");
        d.InstallID = str(el, "install_id");
        // When two records carry the same id, the later one wins.
        m[d.ID] = std::move(d);
      } catch (const std::exception&) { damage = "a device record with a field of the wrong type"; }
    }
    return damage;
  });
  if (damaged) *damaged = load == util::StoreLoad::Damaged;
  if (load == util::StoreLoad::Missing) return std::nullopt;
  return m;
}

// The caller holds mu_. Empty values are skipped, so a use recorded without an address keeps the
// stored one.
void IdentityStore::applySeenLocked(Map& m) const {
  for (const auto& [id, s] : seen_) {
    auto it = m.find(id);
    if (it == m.end()) continue;
    if (!s.lastSeen.empty()) it->second.LastSeen = s.lastSeen;
    if (!s.lastIP.empty()) it->second.LastIP = s.lastIP;
  }
}

// The one way to change the registry. writeMu_ orders the threads and the lock file orders the
// processes; mu_ is held only for short copies, so lookups go on during disk work. `fn` returns
// whether it changed anything, and must not call mutate again: the second lock would wait for the
// first.
util::Status IdentityStore::mutate(const std::function<bool(Map&)>& fn) {
  std::lock_guard serial(writeMu_);
  std::string dir = util::dirName(path_);
  if (auto s = util::ensureDir(dir, 0700); !s) return s;
  IdentityFileLock lock(path_ + ".lock");
  if (!lock.error().empty()) return util::fail(lock.error());

  bool converted = false, damaged = false;
  // Read again under the file lock, so a change another process has just saved is built upon and
  // not overwritten.
  auto disk = readFile(&converted, &damaged);
  auto diskStamp = statFile();
  Map base;  // the file's content, or memory when there is no readable file
  std::map<std::string, Seen> seenSnap;
  {
    std::unique_lock lk(mu_);
    if (damaged) {
      // The damaged file is aside now: what it still held joins memory, and
      // the write below makes that the store.
      if (disk) keepBoth(devices_, std::move(*disk));
      base = devices_;
    } else if (disk) {
      devices_ = *disk;
      if (diskStamp) stamp_ = *diskStamp;
      // `base` stays exactly what the file holds; pending last-seen data goes only into devices_
      // here.
      base = std::move(*disk);
      applySeenLocked(devices_);
    } else {
      base = devices_;
    }
    // Touch may add entries during the write, so the merge works on a snapshot and later drops
    // only what it contained.
    seenSnap = seen_;
  }
  // The change works on its own copy, which leaves `base` to return to if the write fails.
  Map next = base;
  for (const auto& [id, s] : seenSnap) {
    auto it = next.find(id);
    if (it == next.end()) continue;
    if (!s.lastSeen.empty()) it->second.LastSeen = s.lastSeen;
    if (!s.lastIP.empty()) it->second.LastIP = s.lastIP;
  }
  bool changed = fn(next);
  // A file with plain tokens or damage is written even when `fn` changed nothing. Otherwise an
  // unchanged registry costs no write.
  if (!changed && !converted && !damaged) return {};

  auto st = util::writeFileAtomic(path_, encodeDevices(next), 0600);
  std::unique_lock lk(mu_);
  if (!st) {
    // Memory stays as the file is (plus last-seen data still pending).
    devices_ = std::move(base);
    applySeenLocked(devices_);
    return st;
  }
  devices_ = std::move(next);
  // Taking the new stamp keeps the next lookup from reloading our own write.
  if (auto s = statFile()) stamp_ = *s;
  for (const auto& [id, s] : seenSnap) {
    auto it = seen_.find(id);
    // An entry touched again during the write differs from the snapshot and stays pending.
    if (it != seen_.end() && it->second.lastSeen == s.lastSeen && it->second.lastIP == s.lastIP) seen_.erase(it);
  }
  applySeenLocked(devices_);
  return {};
}

void IdentityStore::reloadIfChanged() {
  // The stamp is taken before the read. If the file changes in between, the older stamp no longer
  // matches and the next call reads again.
  auto st = statFile();
  if (!st) return;
  {
    std::shared_lock lk(mu_);
    if (*st == stamp_) return;
  }
  bool converted = false, damaged = false;
  auto m = readFile(&converted, &damaged);
  {
    std::unique_lock lk(mu_);
    if (m && damaged) {
      keepBoth(devices_, std::move(*m));
    } else if (m) {
      devices_ = std::move(*m);
    }
    // Stored for a damaged file as well; the mutate below then writes a new file and takes its
    // stamp.
    stamp_ = *st;
    applySeenLocked(devices_);
  }
  // A damaged file went aside: what memory holds becomes the store again.
  if (converted || damaged) (void)mutate([damaged](Map&) { return damaged; });
}

// Issues a token for a new device, or for the known holder of the key. A public key alone proves
// nothing, so without a valid signature or the local owner's word a new device is made, even if
// the key is already stored.
RegisterResult IdentityStore::Register(const std::string& pubKey, const std::string& label,
                                       const std::string& installID, const std::optional<RegisterProof>& proof,
                                       bool localOwner) {
  RegisterResult res;
  std::string now = util::rfc3339(util::now());
  bool mayMatch = !pubKey.empty() && (localOwner || (proof && ed25519Verify(pubKey, proof->message, proof->signature)));
  res.token = randB64(32);
  std::string digest = tokenDigest(res.token);
  res.err = mutate([&](Map& m) {
    res.existed = false;
    if (mayMatch) {
      // Unproven registrations may have stored the same key on devices of
      // their own: the proof re-registers the original holder (a trusted one
      // first, then the oldest).
      Device* match = nullptr;
      for (auto& [id, d] : m) {
        if (d.PubKeyB64 != pubKey) continue;
        // Pairs compare left to right and false sorts before true, so a trusted device beats an
        // older untrusted one; between equals the smaller creation time wins.
        if (!match || std::pair(!d.Trusted, d.Created) < std::pair(!match->Trusted, match->Created)) match = &d;
      }
      if (match) {
        reissue(*match, digest, label, installID, res);
        return true;
      }
    }
    Device d;
    // Six random bytes make eight characters, so ids look like "dev-" plus eight; a clash with a
    // known id draws again.
    do d.ID = "dev-" + randB64(6);
    while (m.count(d.ID));
    d.TokenSHA256 = digest;
    d.Label = label;
    d.PubKeyB64 = pubKey;
    d.InstallID = installID;
    d.Created = now;
    // Copied before the next line moves the record into the map.
    res.device = d;
    m[d.ID] = std::move(d);
    return true;
  });
  // Despite its name, `err` is true on success, here and in the results below.
  if (!res.err) res.token.clear();  // nothing was issued
  return res;
}

// Gives a device a new token when both its id and its stored key match. If nothing matched, it
// registers a new device instead; a failed write is returned as it is.
RegisterResult IdentityStore::Reclaim(const std::string& id, const std::string& pubKey, const std::string& label,
                                      const std::string& installID) {
  RegisterResult res;
  res.token = randB64(32);
  std::string digest = tokenDigest(res.token);
  bool matched = false;
  res.err = mutate([&](Map& m) {
    auto it = m.find(id);
    // An empty key never matches, or any device without a key could be claimed by its id.
    matched = it != m.end() && !pubKey.empty() && it->second.PubKeyB64 == pubKey;
    if (!matched) return false;
    reissue(it->second, digest, label, installID, res);
    return true;
  });
  if (!res.err) res.token.clear();
  if (res.err && !matched) return Register(pubKey, label, installID);
  return res;
}

IdentityStore::Change IdentityStore::Revoke(const std::string& id) {
  Change c;
  c.err = mutate([&](Map& m) {
    auto it = m.find(id);
    c.found = it != m.end();
    // Revoking twice writes nothing, but still counts as found and closes the connections again.
    if (!c.found || it->second.Revoked) return false;
    it->second.Revoked = true;
    return true;
  });
  if (c.found && c.err) liveConnections().closeDevice(id);
  return c;
}

IdentityStore::Change IdentityStore::SetTrusted(const std::string& id, bool trusted) {
  Change c;
  c.err = mutate([&](Map& m) {
    auto it = m.find(id);
    c.found = it != m.end();
    // Setting the value a device already has saves a rewrite of the file.
    if (!c.found || it->second.Trusted == trusted) return false;
    it->second.Trusted = trusted;
    return true;
  });
  return c;
}

// Memory is asked first under the shared lock, so after the first time a call costs no file
// access. The result says whether the device exists.
bool IdentityStore::SetExecSeen(const std::string& id) {
  {
    std::shared_lock lk(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    if (it->second.ExecSeen) return true;
  }
  bool found = false;
  (void)mutate([&](Map& m) {
    auto it = m.find(id);
    found = it != m.end();
    if (!found || it->second.ExecSeen) return false;
    it->second.ExecSeen = true;
    return true;
  });
  return found;
}

// An empty topic removes the stored one: it is left out of the file and skipped by WakeTopics.
bool IdentityStore::SetWakeTopic(const std::string& id, const std::string& topic) {
  {
    std::shared_lock lk(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    if (it->second.WakeTopic == topic) return true;
  }
  bool found = false;
  (void)mutate([&](Map& m) {
    auto it = m.find(id);
    found = it != m.end();
    if (!found || it->second.WakeTopic == topic) return false;
    it->second.WakeTopic = topic;
    return true;
  });
  return found;
}

// An unknown device and one without a topic both give an empty string.
std::string IdentityStore::WakeTopic(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = devices_.find(id);
  return it == devices_.end() ? "" : it->second.WakeTopic;
}

std::vector<std::string> IdentityStore::WakeTopics() {
  reloadIfChanged();
  std::shared_lock lk(mu_);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [id, d] : devices_)
    if (!d.Revoked && !d.WakeTopic.empty() && seen.insert(d.WakeTopic).second) out.push_back(d.WakeTopic);
  return out;
}

// The first key stays: another key for the same device is reported as a conflict and not stored.
// The same key again, or an unknown id, leaves both `set` and `conflict` false.
IdentityStore::PubKeyResult IdentityStore::SetPubKey(const std::string& id, const std::string& pubKey) {
  PubKeyResult r;
  util::Status st = mutate([&](Map& m) {
    r = {};
    auto it = m.find(id);
    if (it == m.end() || it->second.PubKeyB64 == pubKey) return false;
    if (!it->second.PubKeyB64.empty()) {
      r.conflict = true;
      return false;
    }
    it->second.PubKeyB64 = pubKey;
    r.set = true;
    return true;
  });
  if (!st) {
    // The change was made on a copy that never reached the file, so it does not count as set.
    r.set = false;
    r.err = st;
  }
  return r;
}

std::optional<std::string> IdentityStore::TokenDevice(std::string_view token) {
  if (token.empty()) return std::nullopt;
  // Picks up another process's revocation before the token is judged.
  reloadIfChanged();
  std::string digest = tokenDigest(token);
  std::shared_lock lk(mu_);
  const Device* found = nullptr;
  // Every candidate is compared in full; the first match wins.
  for (const auto& [id, d] : devices_) {
    if (d.Revoked || d.TokenSHA256.empty()) continue;
    bool eq = util::constantTimeEqual(d.TokenSHA256, digest);
    // The loop does not stop at a match, so its duration does not show where in the registry the
    // device lies.
    if (eq && !found) found = &d;
  }
  if (!found) return std::nullopt;
  return found->ID;
}

// The lock is released between the two steps: a device deleted meanwhile gives nullopt, and one
// just revoked comes back with Revoked set.
std::optional<Device> IdentityStore::Snapshot(std::string_view token) {
  auto id = TokenDevice(token);
  if (!id) return std::nullopt;
  return Get(*id);
}

std::optional<Device> IdentityStore::Get(const std::string& id) {
  reloadIfChanged();
  std::shared_lock lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

bool IdentityStore::VerifyEd25519(const std::string& id, std::string_view message, std::string_view signature) {
  reloadIfChanged();
  std::string key;
  {
    std::shared_lock lk(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.Revoked || it->second.PubKeyB64.empty()) return false;
    // Copied out so that the signature check runs without the lock.
    key = it->second.PubKeyB64;
  }
  return ed25519Verify(key, message, signature);
}

void IdentityStore::markSeen(const std::string& id) { Touch(id, ""); }

// Writes nothing to disk, so it is cheap enough for each request. The time goes into devices_ for
// readers and into seen_, which survives a reload that replaces devices_.
void IdentityStore::Touch(const std::string& id, const std::string& clientAddr) {
  std::unique_lock lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  std::string now = util::rfc3339(util::now());
  it->second.LastSeen = now;
  auto& s = seen_[id];
  s.lastSeen = now;
  if (!clientAddr.empty()) {
    it->second.LastIP = clientAddr;
    s.lastIP = clientAddr;
  }
  dirty_ = true;
}

std::vector<Device> IdentityStore::List() {
  reloadIfChanged();
  std::shared_lock lk(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

// Revokes untrusted devices that were never used within `untrustedAge` of creation, and deletes
// revoked ones past `revokedAge`. That second age also counts from last use or creation, not from
// the revocation. One pass never does both to a device, so a fresh revocation stays visible until
// a later sweep.
IdentityStore::SweepResult IdentityStore::Sweep(util::WallTime now, std::chrono::hours untrustedAge,
                                                std::chrono::hours revokedAge) {
  SweepResult r;
  r.err = mutate([&](Map& m) {
    r.revoked.clear();
    r.deleted.clear();
    for (auto it = m.begin(); it != m.end();) {
      Device& d = it->second;
      if (!d.Revoked && d.LastSeen.empty() && !d.Trusted && deviceStale(d, now - untrustedAge)) {
        d.Revoked = true;
        r.revoked.push_back(d.ID);
      } else if (d.Revoked && deviceStale(d, now - revokedAge)) {
        // The id is saved first, since `d` refers into the record that the erase destroys.
        r.deleted.push_back(d.ID);
        it = m.erase(it);
        continue;
      }
      ++it;
    }
    return !r.revoked.empty() || !r.deleted.empty();
  });
  // Nothing was saved, so the empty lists report no change and close no connection.
  if (!r.err) r.revoked.clear(), r.deleted.clear();
  liveConnections().closeDevices(r.revoked);
  liveConnections().closeDevices(r.deleted);
  return r;
}

IdentityStore::PruneResult IdentityStore::PruneGroup(const std::string& label, const std::string& keepID,
                                                     const std::string& callerID) {
  PruneResult r;
  // An empty label would otherwise match every device without one.
  if (label.empty()) return r;
  r.err = mutate([&](Map& m) {
    r.ids.clear();
    for (auto& [id, d] : m) {
      if (d.Revoked || d.Trusted || id == keepID || id == callerID) continue;
      if (!equalFoldUnicode(d.Label, label)) continue;
      d.Revoked = true;
      r.ids.push_back(id);
    }
    return !r.ids.empty();
  });
  if (!r.err) r.ids.clear();
  liveConnections().closeDevices(r.ids);
  return r;
}

IdentityStore::PruneResult IdentityStore::PruneStale(int days, const std::string& keepID, bool supersede) {
  PruneResult r;
  // A cutoff more than about 290 years back no longer fits the clock's
  // range; 100000 days back already lies before any stored time.
  auto cutoff = util::now() - std::chrono::hours(24) * std::min(days, 100000);
  r.err = mutate([&](Map& m) {
    r.ids.clear();
    for (auto& [id, d] : m) {
      if (id == keepID || d.Revoked || d.Trusted) continue;
      if (!deviceStale(d, cutoff)) continue;
      d.Revoked = true;
      r.ids.push_back(id);
    }
    // The second pass sees the revocations of the first, so a device just found stale can no
    // longer count as the newest of its label.
    if (supersede) {
      struct liveDev {
        std::string id;
        util::WallTime created{}, lastSeen{};
        bool hasSeen = false;
      };
      std::map<std::string, std::vector<liveDev>> groups;
      for (const auto& [id, d] : m) {
        if (d.Revoked || d.Label.empty()) continue;
        liveDev l;
        l.id = id;
        // A creation time that does not parse stays at the epoch and so ranks as the oldest.
        if (auto t = util::parseRFC3339(d.Created)) l.created = *t;
        if (!d.LastSeen.empty())
          if (auto t = util::parseRFC3339(d.LastSeen)) l.lastSeen = *t, l.hasSeen = true;
        // Labels are grouped by exact text here, while PruneGroup ignores case.
        groups[d.Label].push_back(l);
      }
      for (auto& [label, members] : groups) {
        if (members.size() < 2) continue;
        const liveDev* newest = &members.front();
        for (const auto& l : members)
          if (l.created > newest->created) newest = &l;
        for (const auto& l : members) {
          if (&l == newest || l.id == keepID) continue;
          auto it = m.find(l.id);
          if (it == m.end() || it->second.Revoked || it->second.Trusted) continue;
          // A device used since the newest one appeared is still in use and stays. With the newest
          // created at 12:00, one last seen at 11:59 is revoked, one seen at 12:00 is kept, and
          // one never seen is revoked.
          if (l.hasSeen && !(l.lastSeen < newest->created)) continue;
          it->second.Revoked = true;
          r.ids.push_back(l.id);
        }
      }
    }
    return !r.ids.empty();
  });
  if (!r.err) r.ids.clear();
  liveConnections().closeDevices(r.ids);
  return r;
}

util::Status IdentityStore::flushSeen() {
  {
    std::shared_lock lk(mu_);
    if (seen_.empty()) return {};
  }
  // The function changes nothing itself: mutate has already merged the pending times, and `true`
  // makes it write them.
  return mutate([](Map&) { return true; });
}

void IdentityStore::startFlushLoop(std::chrono::milliseconds every) {
  std::lock_guard lk(loopMu_);
  if (flusher_) return;
  // Stopped by the destructor, which waits for a flush under way: `this`
  // outlives every run.
  flusher_ = net::Ticker::every(net::LoopPool::shared().bulk(), every, [this] {
    bool was;
    {
      std::unique_lock slk(mu_);
      was = dirty_;
      // Cleared before the flush, so a Touch during the write sets it again and the next run picks
      // that up.
      dirty_ = false;
    }
    if (was) (void)flushSeen();
  });
}

void IdentityStore::stopFlushLoop() {
  std::shared_ptr<net::Ticker> t;
  {
    std::lock_guard lk(loopMu_);
    // Moving the ticker out leaves flusher_ empty, so a second stop does nothing, and the wait in
    // stop() happens without loopMu_.
    t = std::move(flusher_);
  }
  if (t) t->stop();
}

// ---------------------------------------------------------------- process store

std::string identityStorePath() {
  if (auto v = env::get("QUORVEL_BETA_DEVICES"); !v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "devices.json");
}

}  // namespace identity
