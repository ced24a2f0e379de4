#pragma once
// Whether the environment, the configured addresses and the state paths all
// belong to the running build channel. The serving roles refuse to start on
// a split; status and doctor report it.
#include <string>
#include <vector>

namespace mesh {

// One inconsistency: what is split, what the running channel requires, and
// what was found.
struct channelSplit {
  std::string which;
  std::string want;
  std::string got;
};

// Every split, in the order of the checks (empty when consistent).
std::vector<channelSplit> channelChecks();

}  // namespace mesh
