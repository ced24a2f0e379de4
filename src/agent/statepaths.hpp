#pragma once
// The base state directory and path helpers. They live in util/ so that the
// session, api and neighbouring areas (which sit below this one) can use
// them: code outside src/agent/ includes "util/statepaths.hpp" directly.
#include "util/statepaths.hpp"

namespace agent {
using util::baseStateDir;
using util::portableBase;
}  // namespace agent
