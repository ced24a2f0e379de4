#pragma once
// `agent hook-emit`: what a harness's hook runs. Posts one hook request to
// "/api/hook" of the local session host and prints the outcome.
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

namespace notify {

// The request body the options describe: all eight keys, the texts as
// strings and "ttl" as a number. `sessionDefault` stands for QZ_SESSION.
ordered_json hookEmitBody(const std::vector<std::string>& args, const std::string& sessionDefault);

// "<base>/api/hook": QUORVEL_BETA_HOOK_URL when set, else the session host of
// the running channel on loopback.
std::string hookEmitURL();

// Posts and writes one line of outcome to `out`; the exit status (0 or 1).
int runHookEmitTo(const std::vector<std::string>& args, std::string& out);
// The word's entry: prints to standard output.
int runHookEmit(const std::vector<std::string>& args);

}  // namespace notify
