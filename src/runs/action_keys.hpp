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
// The same for a session of the harness `harnessID`: no key means the key
// its permission prompt takes for the answer (Codex: "y" and Esc), where
// the harness's phrases name one.
std::optional<std::string> approvalKeyBytes(std::string_view key, bool deny, std::string_view harnessID);
// The bytes of key names separated by blanks or commas, matched without
// regard to case. Errors: "key token not allowed: <name>" or
// "keys required".
util::Result<std::string> sendKeysBytes(std::string_view names);

}  // namespace runs
