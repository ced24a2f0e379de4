#pragma once
// Client submit ids and the per-session claim table that makes submits
// idempotent: a client that resends after a reconnect never types a prompt
// twice. The table is guarded by the session lock.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.hpp"

namespace session {

// Answers of a submit transaction, and the two extra answers of a claim.
inline constexpr std::string_view kSubmitAccepted = "accepted";
inline constexpr std::string_view kSubmitDuplicate = "duplicate";
inline constexpr std::string_view kSubmitInvalid = "invalid";
inline constexpr std::string_view kSubmitNotLive = "not_live";
inline constexpr std::string_view kSubmitDuplicateSent = "duplicate_sent";
inline constexpr std::string_view kSubmitDuplicatePending = "duplicate_pending";

// 8 to 96 letters, digits, dots, underscores, colons and dashes.
bool validSubmitID(std::string_view id);

// The claimed ids of one session: claim time, whether text and Enter were
// written, and the milliseconds from claim to Enter. At most kMaxIDs ids are
// remembered; ids older than kMemory go first when the table is full, then
// the oldest one.
class SubmitClaims {
 public:
  static constexpr size_t kMaxIDs = 128;
  static constexpr std::chrono::seconds kMemory{600};

  // Claims a valid id: "accepted", "duplicate_sent" or "duplicate_pending".
  std::string_view claim(const std::string& id, util::WallTime now);
  // Records that the id's text and Enter were written. An id the table has
  // already forgotten stays forgotten.
  void markSent(const std::string& id, int64_t dispatchMillis);
  // Forgets an id whose text never reached a console.
  void forget(const std::string& id) { ids_.erase(id); }
  // Milliseconds from claim to Enter of a sent id; 0 when unknown.
  int64_t dispatchMillis(const std::string& id) const;
  bool contains(const std::string& id) const { return ids_.count(id) != 0; }
  bool sent(const std::string& id) const;
  size_t size() const { return ids_.size(); }

 private:
  struct Entry {
    util::WallTime seen;
    bool done = false;
    int64_t dispatchMillis = 0;
  };
  void evictLocked(util::WallTime now);
  std::unordered_map<std::string, Entry> ids_;
};

}  // namespace session
