#pragma once
// Build stamp and staleness. They live in util/ so the build route of the API
// (below this area) can report them: code outside src/agent/ includes
// "util/buildstamp.hpp".
#include "util/buildstamp.hpp"

namespace agent {
using util::agentSourceRoot;
using util::binaryBuiltAt;
using util::buildStaleness;
using util::runtimeStaleness;
using util::sourceNewestAt;
}  // namespace agent
