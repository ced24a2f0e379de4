/*
 * Checks the form of submit ids and remembers which were claimed, so a repeated id is answered as
 * a duplicate instead of accepted again. An entry starts pending in claim and becomes sent through
 * markSent. There is no lock here: the caller must hold one around each call.
 */
#include "session/submit_claims.hpp"

#include <re2/re2.h>

namespace session {

namespace {
const RE2 kSubmitIDPattern("^[A-Za-z0-9._:-]{8,96}$");
}  // namespace

bool validSubmitID(std::string_view id) {
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), kSubmitIDPattern);
}

// Makes room for one insert. With 128 ids and none past the memory time, the oldest goes and 127
// remain.
void SubmitClaims::evictLocked(util::WallTime now) {
  if (ids_.size() < kMaxIDs) return;
  auto oldest = ids_.end();
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (now - it->second.seen > kMemory) {
      it = ids_.erase(it);
      continue;
    }
    if (oldest == ids_.end() || it->second.seen < oldest->second.seen) oldest = it;
    ++it;
  }
  if (ids_.size() >= kMaxIDs && oldest != ids_.end()) ids_.erase(oldest);
}

std::string_view SubmitClaims::claim(const std::string& id, util::WallTime now) {
  // A repeat leaves the claim time as it was, so resending does not prolong an id's stay.
  if (auto it = ids_.find(id); it != ids_.end()) {
    return it->second.done ? kSubmitDuplicateSent : kSubmitDuplicatePending;
  }
  evictLocked(now);
  ids_[id] = Entry{now, false, 0};
  return kSubmitAccepted;
}

void SubmitClaims::markSent(const std::string& id, int64_t dispatchMillis) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  it->second.done = true;
  it->second.dispatchMillis = dispatchMillis;
}

int64_t SubmitClaims::dispatchMillis(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? 0 : it->second.dispatchMillis;
}

bool SubmitClaims::sent(const std::string& id) const {
  auto it = ids_.find(id);
  return it != ids_.end() && it->second.done;
}

}  // namespace session
