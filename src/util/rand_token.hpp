#pragma once
// Random identifiers for grants, jobs and tokens.
#include <cstddef>
#include <string>

namespace util {

// `n` bytes from the system's cryptographic random source as unpadded
// URL-safe base64 (24 bytes give 32 characters, 12 give 16). Empty when the
// source fails: callers build "prefix" + token and treat a bare prefix as the
// failure, so a broken source never yields a guessable identifier.
std::string randToken(size_t n);

}  // namespace util
