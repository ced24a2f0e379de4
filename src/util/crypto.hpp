#pragma once
// Hashes and randomness from OpenSSL.
#include <string>
#include <string_view>

namespace util {

std::string randomBytes(size_t n);          // the system's cryptographic source
std::string randomUrlToken(size_t nBytes);  // URL-safe base64, unpadded
std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
// Constant-time equality of two equally long byte strings (false otherwise).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace util
