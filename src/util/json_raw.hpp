#pragma once
// JSON values carried as their own text: a stored value (an app's payload)
// goes into a reply byte for byte as it was received, so numbers beyond a
// double's precision and the order of its members survive. Such a value is
// held in a document as a binary leaf, which no JSON text can produce, so
// nothing a client sends can pass for one.
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace util {

// A value that encodes as `text` itself. The caller has checked that `text`
// is exactly one well-formed JSON value in UTF-8.
ordered_json jsonRawValue(std::string_view text);

// Whether `v` holds such a value anywhere.
bool jsonHasRaw(const ordered_json& v);

// The compact encoding of `v` with every raw value written as its text
// (invalid UTF-8 elsewhere replaced, as in every encoding); no HTML escaping.
std::string jsonDumpWithRaw(const ordered_json& v);

}  // namespace util
