#include "util/rand_token.hpp"

#include <openssl/rand.h>

#include <string>

#include "util/strings.hpp"

namespace util {

std::string randToken(size_t n) {
  std::string raw(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), (int)n) != 1) return "";
  return base64UrlEncode(raw);
}

}  // namespace util
