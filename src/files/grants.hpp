#pragma once
// File grants: short-lived, path-bound, use-counted tokens that let any
// holder download one file without a bearer token. In memory only.
#include <chrono>
#include <optional>
#include <string>

#include "files/deny_list.hpp"

namespace files {

using GrantClock = std::chrono::system_clock;
inline constexpr auto kGrantLife = std::chrono::minutes(10);
inline constexpr int kGrantMaxUses = 64;

struct IssuedGrant {
  std::string token;  // "fg_" + 32 characters; "fg_" alone when the random source failed
  GrantClock::time_point exp;
};

// Sweeps dead grants, then stores a new one for `path` (resolved), issued
// by `issuer`: a holder downloads with the issuer's deny list.
IssuedGrant newFileGrant(const std::string& path, GrantClock::time_point now = GrantClock::now(),
                         Caller issuer = Caller::device);
// Counts one use when the token is alive and bound to `path` (both sides
// cleaned, compared exactly) and answers who issued it. A dead grant is
// removed; a wrong path leaves the grant as it was.
std::optional<Caller> useFileGrant(const std::string& token, const std::string& path,
                                   GrantClock::time_point now = GrantClock::now());

// Tests: forget every grant.
void resetFileGrantsForTest();

}  // namespace files
