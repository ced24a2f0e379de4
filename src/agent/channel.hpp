#pragma once
// The channel guard: before a serving role starts, the environment, the
// configured addresses and the state paths must all belong to one channel.
// A split refuses the start with a banner and exit status 3.
#include <string>
#include <string_view>
#include <vector>

#include "mesh/channel_checks.hpp"
#include "util/channel.hpp"

namespace agent {

using util::channelNodeName;
using util::runtimeChannel;

using mesh::channelChecks;
using mesh::channelSplit;

// The refusal text for `role` (the banner, one SPLIT line per split, the
// trailer), as written to standard error.
std::string channelRefusalText(std::string_view role, const std::vector<channelSplit>& splits);

// Returns when consistent; otherwise writes the refusal to standard error and
// exits with status 3.
void assertChannelConsistent(std::string_view role);

}  // namespace agent
