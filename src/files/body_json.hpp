#pragma once
// The small JSON request bodies of the file routes.
#include <optional>
#include <string>

#include "net/http.hpp"
#include "util/json_fwd.hpp"

namespace files {

// Reads at most `cap` bytes of the body and decodes them as a JSON object;
// nullopt for anything else, a body longer than the cap included.
std::optional<json> readBodyObject(net::Request& r, size_t cap);
// A text member ("" when missing); nullopt when it is not text.
std::optional<std::string> textMember(const json& obj, const char* key);

}  // namespace files
