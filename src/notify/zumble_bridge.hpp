#pragma once
// The "zumble-bridge" subcommand: a feature of the development edition that
// this edition refuses.
#include <string>
#include <vector>

namespace notify {

// Prints the refusal to standard error and returns the exit status 2,
// whatever the arguments; touches no state.
int runZumbleBridge(const std::vector<std::string>& args);

}  // namespace notify
