#pragma once
// Ed25519 through OpenSSL: raw 64-byte private keys (32-byte seed followed by
// the 32-byte public key), raw 32-byte public keys and 64-byte signatures.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mesh {

// A fresh key pair from the system's secure random source (64 bytes).
util::Result<std::string> ed25519Generate();
// Signs `message` with the seed (first 32 bytes) of a 64-byte key.
util::Result<std::string> ed25519Sign(std::string_view privateKey64, std::string_view message);
// True when `signature` is a valid signature of `message` by `publicKey32`.
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature);

}  // namespace mesh
