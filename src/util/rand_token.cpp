/*
 * Fills a buffer with n bytes from OpenSSL's RAND_bytes and encodes it; n of 0 skips the draw and
 * yields an empty string.
 */
#include "util/rand_token.hpp"

#include <openssl/rand.h>

#include "util/strings.hpp"

namespace util {

std::string randToken(size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return "";
  return base64UrlEncode(raw);
}

}  // namespace util
