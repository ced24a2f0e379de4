/*
 * Makes Ed25519 key pairs, and signs and verifies messages with them, through OpenSSL's EVP
 * interface. ed25519Generate lays out the 64 bytes that ed25519Sign accepts, and the last 32 of
 * them are the public key that ed25519Verify expects. Nothing is kept between calls.
 */
#include "mesh/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

namespace mesh {
namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

util::Result<std::string> ed25519Generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return util::fail("ed25519 key generation failed");
  // From here the unique_ptr owns the key, so the export failure below frees it too.
  Pkey key(raw);
  std::string out(64, '\0');
  // The lengths go in as buffer sizes and come back as bytes written, which is why they are
  // checked afterwards.
  size_t privLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &privLen) <= 0 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()) + 32, &pubLen) <= 0 ||
      privLen != 32 || pubLen != 32)
    return util::fail("ed25519 key export failed");
  return out;
}

util::Result<std::string> ed25519Sign(std::string_view privateKey64, std::string_view message) {
  if (privateKey64.size() != 64) return util::fail("ed25519 private key must be 64 bytes");
  // Reads only the seed; OpenSSL derives the public key from it, so the last 32 bytes have no
  // influence on the signature.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey64), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0)
    return util::fail("ed25519 signing setup failed");
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) <=
          0 ||
      len != 64)
    return util::fail("ed25519 signing failed");
  return sig;
}

bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature) {
  // The sizes are checked first because the raw key call reads 32 bytes whatever the view's
  // length.
  if (publicKey32.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey32), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0) return false;
  // Compared with 1 because a negative result means an error and must not count as true.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace mesh
