/*
 * Wraps OpenSSL for random tokens, SHA-256, HMAC and comparison. Digests are returned as raw bytes
 * that may include zeros; the hex and URL variants encode them as text.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "util/strings.hpp"

namespace util {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // A failure throws, so the zero-filled buffer is never returned as if it were random.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), (int)n) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string randomUrlToken(size_t nBytes) { return base64UrlEncode(randomBytes(nBytes)); }

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
       &len);
  // The explicit length keeps a zero byte from cutting the result short.
  return std::string(reinterpret_cast<char*>(md), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The comparison below takes a single length, so both inputs must have the same size.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace util
