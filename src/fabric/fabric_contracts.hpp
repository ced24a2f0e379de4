#pragma once
// Task contracts: the four task types, the grant scope each requires, and
// the checks of their payloads and of idempotency keys.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace fabric {

// The scope a task type (already normalised) requires; nullopt for an
// unknown type.
std::optional<std::string> fabricTaskScope(std::string_view type);
// After trimming: 1 to 128 bytes, no backslash, "/", CR, LF or NUL.
bool validFabricID(std::string_view s);
// After trimming: 8 to 128 bytes, no CR, LF or NUL.
bool validIdempotencyKey(std::string_view s);
// The payload's contract for `type` (trimmed and lower-cased here).
util::Status validateFabricTaskPayload(std::string_view type, std::string_view payload);
// An absolute http(s) URL with a host (the research sources' rule).
bool httpURLWithHost(std::string_view s);

}  // namespace fabric
