#pragma once
// UTF-8 helpers: byte cuts that never split a character, validity, repair.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The longest prefix of `s` of at most `maxBytes` bytes that does not end in
// the middle of a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);
bool validUTF8(std::string_view s);
// `s` with every invalid byte sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// The first `n` code points of `s`.
std::string_view firstRunes(std::string_view s, size_t n);
// Decodes one code point at s[i]; sets `len` to its byte length (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
// White space as Unicode defines it (its White_Space property).
bool isUnicodeSpace(char32_t c);
void appendRune(std::string& out, char32_t r);

}  // namespace util
