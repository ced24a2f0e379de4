#pragma once
// The byte-exact JSON pieces of the fabric: the string encoder whose output
// apps sign, the raw text of one member of a request body (a task's request
// hash covers the payload exactly as sent), and the validity test of raw
// values.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fabric {

// Appends `s` as a JSON string literal: quotation mark and backslash
// escaped, \b \f \n \r \t, other controls as \u00xx, U+2028 and U+2029 as
// \u2028 and \u2029, invalid UTF-8 as \ufffd, everything else ("<", ">",
// "&" included) as itself.
void appendJSONString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);
// The size appendJSONString's output for `s` has, without making it.
size_t jsonStringSize(std::string_view s);

// The raw text of member `key` of the JSON object that starts `body` (white
// space before the object allowed, bytes after it ignored). An exact name
// match wins over a match that differs in letter case; among equals the last
// one wins. nullopt when the body is not an object or has no such member.
// The body's validity is checked by the caller's decoder, not here.
std::optional<std::string_view> rawMember(std::string_view body, std::string_view key);

// Calls `each` with the name and the raw text of every member of the JSON
// object that is `text` (white space around it allowed, nothing else after
// it), in order. False when `text` is not such an object; member values are
// only delimited here, their validity is the caller's to check.
bool forEachMember(std::string_view text, const std::function<void(const std::string&, std::string_view)>& each);

// forEachMember in one pass over a longer text: walks the object that
// starts at text[i] (white space before it allowed) and leaves `i` just past
// it. `each` gets each member's name with the position of its value, and
// leaves the position past the value (false stops the walk, as a failure).
bool walkMembers(std::string_view text, size_t& i, const std::function<bool(const std::string&, size_t&)>& each);
// Moves `i` past the value at text[i], delimited as forEachMember does.
bool skipJSONValue(std::string_view text, size_t& i);

// Whether `raw` is exactly one well-formed JSON value in UTF-8 (surrounding
// white space allowed), nested no deeper than outside JSON may be
// (util::kJsonMaxDepth).
bool validJSON(std::string_view raw);

}  // namespace fabric
