#pragma once
// JSON encoding and lenient decoding with the conventions of every reply:
// compact, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced
// by U+FFFD; request bodies decode the first JSON value only, keys matched
// without regard to case, unknown keys ignored, a wrong type is an error.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_fwd.hpp"
#include "util/json_read.hpp"
#include "util/result.hpp"

namespace util {

// Compact encoding without a trailing line feed. Never throws.
std::string jsonEncode(const json& v);
std::string jsonEncode(const ordered_json& v);
// A single JSON string literal (quotes included) for text that goes into a
// hand-built JSON frame.
std::string jsonQuote(std::string_view s);

// Thrown by the typed getters when a member has the wrong type; handlers
// turn it into 400 "bad request".
struct JsonTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Case-insensitive member lookup (an exact match wins); nullptr when `obj`
// is not an object or has no such member.
const json* jfield(const json& obj, std::string_view key);

// Typed getters: nullopt when missing or null; JsonTypeError on a wrong type.
std::optional<std::string> jstr(const json& obj, std::string_view key);
std::optional<int64_t> jint(const json& obj, std::string_view key);
std::optional<double> jnum(const json& obj, std::string_view key);
std::optional<bool> jbool(const json& obj, std::string_view key);

}  // namespace util
