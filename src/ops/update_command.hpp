#pragma once
// `agent update verify|stage --manifest path [--json] | rollback --version
// version [--json]`.
#include <string>
#include <string_view>
#include <vector>

namespace ops {

// With the build's pinned key.
int runSecureUpdateCLI(const std::vector<std::string>& args);
// With a given key (tests).
int runSecureUpdateCLIWithKey(const std::vector<std::string>& args, std::string_view pinnedKey);

}  // namespace ops
