#pragma once
// Small text helpers used across areas. g++ 12 has no std::format: use
// util::sprintf.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Go's %q: a double-quoted text with backslash escapes (strconv.Quote).
std::string goQuote(std::string_view s);
// ASCII white space trimmed from both ends (Go's strings.TrimSpace for ASCII).
std::string_view trimSpace(std::string_view s);
// Nothing but ASCII white space (or nothing at all).
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool containsFold(std::string_view hay, std::string_view needle);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::vector<std::string> fields(std::string_view s);  // split on runs of white space
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// Decimal integer parse of the whole text (optional sign); nullopt otherwise.
std::optional<int64_t> parseInt(std::string_view s);

// Encodings.
std::string base64Encode(std::string_view raw);                     // standard, padded
std::string base64UrlEncode(std::string_view raw);                  // URL-safe, unpadded
std::optional<std::string> base64Decode(std::string_view text);     // standard, padded
std::optional<std::string> base64UrlDecode(std::string_view text);  // URL-safe, unpadded
std::string hexEncode(std::string_view raw);
std::optional<std::string> hexDecode(std::string_view text);
std::string base36(uint64_t v);  // lower case, like strconv.FormatInt(v, 36)

}  // namespace util
