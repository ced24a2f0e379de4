#pragma once
// `agent fleet-invite`: asks the coordination server for a signed fleet-join
// token with which a second PC joins this PC's tenant.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mesh {

// The 64-byte agent key from its file; never creates one (an invite signed
// by a new key would name a tenant nobody owns).
util::Result<std::string> loadAgentKeyNoCreate();

// This PC's tenant id for `key64`, and an error when `pinned` (trimmed) is
// non-empty and names another tenant.
struct TenantCheck {
  std::string own;
  util::Status err;
};
TenantCheck fleetInviteTenantCheck(const std::string& key64, const std::string& pinned);

// `args` are the words after "fleet-invite"; printed to `out` (standard
// output when null). 0 on success, 1 on any failure.
int runFleetInvite(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace mesh
