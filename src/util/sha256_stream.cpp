/*
 * Wraps an OpenSSL digest context so that a running SHA-256 can be fed in pieces, copied and read
 * at any point. Updates go to the one context a stream owns, and copying a stream duplicates that
 * context. A moved-from stream holds none, so it may only be assigned to or destroyed.
 */
#include "util/sha256_stream.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "util/strings.hpp"

namespace util {

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      // A constructor that throws gets no destructor call, so the context is freed here;
      // EVP_MD_CTX_free accepts null.
      EVP_MD_CTX_free(md);
      throw std::runtime_error("sha256: cannot initialise");
    }
  }
  Ctx(const Ctx& o) : md(EVP_MD_CTX_new()) {
    if (!md || EVP_MD_CTX_copy_ex(md, o.md) != 1) {
      EVP_MD_CTX_free(md);
      throw std::runtime_error("sha256: cannot copy state");
    }
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(const Sha256Stream& other) : ctx_(std::make_unique<Ctx>(*other.ctx_)) {}
Sha256Stream& Sha256Stream::operator=(const Sha256Stream& other) {
  if (this != &other) ctx_ = std::make_unique<Ctx>(*other.ctx_);
  return *this;
}
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_->md, data, n);
}
void Sha256Stream::update(std::string_view data) { update(data.data(), data.size()); }

std::string Sha256Stream::hexDigest() const {
  // Finalising ends a context, so the copy takes that and later updates can still extend the
  // original.
  Ctx copy(*ctx_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.md, md, &len);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace util
