#pragma once
// `agent pair-offline [label]`: registers a new device and prints the payload
// with which a phone on the same LAN reaches the LAN listener, pins its
// certificate and signs in with the new token.
#include <string>
#include <vector>

#include "identity/stores.hpp"

namespace api {

// `args` are the words after "pair-offline"; printed to `out` (standard
// output when null). The device goes into `stores`' registry, the pairing
// into its audit log. Returns 0, or 1 after printing why.
int runPairOffline(const identity::Stores& stores, const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace api
