/*
 * Keeps a mutex-guarded table from token to path, expiry, use count and issuer; issuing sweeps out
 * dead entries, and redeeming tests for death before it compares paths.
 */
#include "files/grants.hpp"

#include <map>
#include <mutex>

#include "util/rand_token.hpp"
#include "util/statepaths.hpp"

namespace files {

namespace {

struct fileGrant {
  std::string path;
  GrantClock::time_point exp;
  int uses = 0;
  Caller issuer = Caller::device;
};

std::mutex gMu;
std::map<std::string, fileGrant> gGrants;

// Both limits include their last value: a grant still works at exactly `exp`, and the 64th use
// succeeds while the 65th finds `uses` at 64.
bool dead(const fileGrant& g, GrantClock::time_point now) { return now > g.exp || g.uses >= kGrantMaxUses; }

}  // namespace

IssuedGrant newFileGrant(const std::string& path, GrantClock::time_point now, Caller issuer) {
  IssuedGrant out{"fg_" + util::randToken(24), now + kGrantLife};
  std::lock_guard lk(gMu);
  std::erase_if(gGrants, [&](const auto& kv) { return dead(kv.second, now); });
  // A bare "fg_" is 3 characters long and guessable, so it is handed back but never stored.
  if (out.token.size() > 3) gGrants[out.token] = fileGrant{path, out.exp, 0, issuer};
  return out;
}

std::optional<Caller> useFileGrant(const std::string& token, const std::string& path, GrantClock::time_point now) {
  std::lock_guard lk(gMu);
  auto it = gGrants.find(token);
  if (it == gGrants.end()) return std::nullopt;
  if (dead(it->second, now)) {
    gGrants.erase(it);
    return std::nullopt;
  }
  if (util::cleanPath(it->second.path) != util::cleanPath(path)) return std::nullopt;
  ++it->second.uses;
  return it->second.issuer;
}

void resetFileGrantsForTest() {
  std::lock_guard lk(gMu);
  gGrants.clear();
}

}  // namespace files
