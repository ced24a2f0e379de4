#pragma once
// The keys a run action may type: approval answers and named keys.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace runs {

// The bytes of an approval key ("" means CR for approve and "n" CR for
// deny); nullopt for a key outside the allowed set.
std::optional<std::string> approvalKeyBytes(std::string_view key, bool deny);
// The bytes of key names separated by blanks or commas, matched without
// regard to case. Errors: "key token not allowed: <name>" or
// "keys required".
util::Result<std::string> sendKeysBytes(std::string_view names);

}  // namespace runs
