// Grants: issue, authentication by token hash, revocation.
#include "fabric/fabric_grants.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "fabric/fabric_events.hpp"
#include "fabric/fabric_store.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fabric {

namespace {
constexpr int64_t kDaySeconds = 24 * 3600;
}

// Issuing and authenticating must hash the same text, "ofg_" prefix included; a change here would
// leave the stored grants unmatched.
std::string hashFabricToken(std::string_view token) { return util::sha256Hex(token); }

std::string fabricBearer(const net::Request& r) {
  std::string header = r.headers.get("Authorization");
  std::string v(util::trimSpace(header));
  // After trimming, a header with nothing behind the scheme is just "Fabric", six bytes, and fails
  // the size test.
  if (v.size() < 7 || v.compare(0, 7, "Fabric ") != 0) return "";
  return std::string(util::trimSpace(std::string_view(v).substr(7)));
}

util::Result<IssuedGrant> fabricStoreT::issue(const std::string& appID, const std::vector<std::string>& capabilities,
                                              int64_t lifetimeSeconds) {
  auto caps = normalizeFabricCapabilities(capabilities);
  if (!caps || caps->empty()) {
    events_.emit("contract.reject", appID, "grant", false, "invalid capabilities");
    return util::fail("invalid capabilities");
  }
  // Zero or less means the default of 30 days, 2,592,000 seconds. Exactly 365 days is still
  // accepted.
  if (lifetimeSeconds <= 0) lifetimeSeconds = 30 * kDaySeconds;
  if (lifetimeSeconds > 365 * kDaySeconds) return util::fail("ttl exceeds one year");

  // Held from the app lookup until the grant is saved, so the capabilities checked cannot change
  // in between.
  std::unique_lock lk(mu_);
  auto app = apps_.find(appID);
  bool declared = app != apps_.end();
  for (const auto& c : *caps) {
    // An unknown app ends up with the same refusal as an undeclared capability.
    if (!declared) break;
    const auto& have = app->second.Capabilities;
    declared = std::find(have.begin(), have.end(), c) != have.end();
  }
  if (!declared) {
    events_.emit("contract.reject", appID, "grant", false, "capability was not requested by the app");
    return util::fail("capability was not requested by the app");
  }
  std::string secret = rand_(32);
  std::string id = newID("grant_", 12);
  if (secret.empty() || id.empty()) return util::fail("entropy unavailable");
  std::string token = "ofg_" + secret;
  auto now = util::now();
  fabricGrant g{id,
                appID,
                *caps,
                hashFabricToken(token),
                util::rfc3339(now),
                util::rfc3339(now + std::chrono::seconds(lifetimeSeconds)),
                false};
  // persistGrantLocked is given only the id, so the record enters the map first and is taken out
  // again if saving fails.
  grants_[id] = g;
  if (auto s = persistGrantLocked(id); !s) {
    grants_.erase(id);
    return util::fail(s.error());
  }
  events_.emit("grant.issue", appID, id, true);
  // Clears only the caller's copy; the map keeps the hash, which authenticate needs. The plain
  // token leaves through this result and is not put in the record.
  g.TokenHash.clear();
  return IssuedGrant{std::move(g), std::move(token)};
}

std::optional<fabricGrant> fabricStoreT::authenticate(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  std::string hash = hashFabricToken(token);
  auto now = util::now();
  std::shared_lock lk(mu_);
  for (const auto& [id, g] : grants_) {
    if (g.Revoked) continue;
    auto exp = util::parseRFC3339(g.ExpiresAt);
    // An expiry that cannot be parsed counts as expired, and so does one equal to the present
    // moment.
    if (!exp || *exp <= now) continue;
    if (util::constantTimeEqual(hash, g.TokenHash)) {
      fabricGrant copy = g;
      copy.TokenHash.clear();
      return copy;
    }
  }
  return std::nullopt;
}

// False covers three cases: an unknown id, a grant already revoked and a revocation that could not
// be saved.
bool fabricStoreT::revoke(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = grants_.find(id);
  if (it == grants_.end() || it->second.Revoked) return false;
  it->second.Revoked = true;
  if (!persistGrantLocked(id)) {
    // Memory must not show a revocation that was not saved, so the grant becomes usable again.
    it->second.Revoked = false;
    return false;
  }
  events_.emit("grant.revoke", it->second.AppID, id, true);
  return true;
}

std::vector<fabricGrant> fabricStoreT::grants() const {
  std::vector<fabricGrant> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(grants_.size());
    for (const auto& [id, g] : grants_) {
      out.push_back(g);
      out.back().TokenHash.clear();
    }
  }
  // Compares the timestamps as text, in descending order; equal ones keep the map's order. It
  // works on copies, after the lock is released.
  std::stable_sort(out.begin(), out.end(),
                   [](const fabricGrant& a, const fabricGrant& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

}  // namespace fabric
