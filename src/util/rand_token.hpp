#pragma once
// Random identifiers shared by file grants, pull jobs, git actions and the
// task fabric.
#include <cstddef>
#include <string>

namespace util {

// `n` bytes from the system's cryptographic source as unpadded URL-safe
// base64 (12 bytes give 16 characters, 24 give 32). Empty when the source
// fails: callers build "<prefix><token>" and treat a bare prefix as the
// failure. Never throws.
std::string randToken(size_t n);

}  // namespace util
