#pragma once
// Which transcript counted each Claude message. A resumed conversation
// copies its history into a new file, so the same message (same message id
// and request id) appears in two transcripts; it counts once, in the older
// file (by its modification time when it first claimed, then by path). A
// newer file that took a key first (files are scanned side by side) gives it
// up and is counted again, so the answer does not depend on the order of the
// scan. The claims survive restarts ("usage_claims.json") so that the
// incremental scan keeps its answer; they are bounded: past the cap the keys
// of the transcripts that claimed longest ago are forgotten (a conversation
// that old is rarely resumed).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usage/key_table.hpp"

namespace usage {

class messageClaims {
 public:
  static constexpr size_t kMaxKeys = 1'000'000;

  // A message's identity: the message id and, when the line has one, the
  // request id.
  static uint64_t keyOf(std::string_view messageID, std::string_view requestID);

  // Whether the transcript at `path` (ranked by `rank`, its modification
  // time) counts the message: true when no older transcript holds the key
  // (it is then held for `path`, taken from a newer holder if need be) or
  // `path` already does. Safe from several threads at once.
  bool claim(uint64_t key, const std::string& path, int64_t rank);
  // `claim` for each of `keys` in turn, under one hold of the lock (scans
  // on several threads claim thousands of keys each): `won[i]` is whether
  // keys[i] counts.
  void claimEach(std::span<const uint64_t> keys, const std::string& path, int64_t rank, std::vector<char>& won);
  // The transcripts that lost a key to an older one since the last call:
  // their counts include it and must be taken again.
  std::vector<std::string> takeRobbed();
  // Forgets every key `path` holds; how many there were.
  size_t release(const std::string& path);
  // The transcripts that hold at least one key.
  std::vector<std::string> holders() const;
  size_t size() const;
  // Drops the keys of the least recently claiming transcripts until at most
  // `maxKeys` remain.
  void trim(size_t maxKeys = kMaxKeys);

  // Whether anything changed since the last save.
  bool dirty() const;
  // {"v":1,"files":{path: {"rank": n, "keys": base64 of the keys}}}, files
  // claimed longest ago first; `version`
  // (when given) receives the version encoded, for markSaved.
  std::string encode(uint64_t* version = nullptr) const;
  void markSaved(uint64_t version);
  // nullopt when the text is not such a document.
  static std::optional<messageClaims> decode(std::string_view text);

  messageClaims() = default;
  messageClaims(messageClaims&& o) noexcept;
  messageClaims& operator=(messageClaims&& o) noexcept;

 private:
  struct holder {
    std::string path;
    int64_t rank = 0;
    // The keys it took; some may have been taken from it since (owner_ says).
    std::vector<uint64_t> keys;
    uint64_t touched = 0;  // the claim counter when it last claimed
    // How many of its keys were taken from it: while none were, it owns
    // every key it lists, each once, and no lookup need say so.
    size_t lost = 0;
  };
  uint32_t holderLocked(const std::string& path, int64_t rank);
  // `self`: the holder of `path`, or kNoHolder until it has one (then set).
  static constexpr uint32_t kNoHolder = UINT32_MAX;
  uint32_t holderOfLocked(const std::string& path) const;
  bool claimLocked(uint64_t key, const std::string& path, int64_t rank, uint32_t& self);
  // Calls f(key) for each key that `h` still owns.
  template <class F>
  void eachOwnedLocked(uint32_t h, F f) const;
  void dropLocked(uint32_t h);

  mutable std::mutex mu_;
  keyTable owner_;               // key -> holder index
  std::vector<holder> holders_;  // freed ones have no path
  std::unordered_map<std::string, uint32_t> byPath_;
  std::vector<std::string> robbed_;
  uint64_t clock_ = 0;
  uint64_t version_ = 0, savedVersion_ = 0;
};

std::string usageClaimsPath();
// The claims on disk; nullopt when there is no usable file.
std::optional<messageClaims> loadMessageClaims(const std::string& path);
bool persistMessageClaims(messageClaims& c);

}  // namespace usage
