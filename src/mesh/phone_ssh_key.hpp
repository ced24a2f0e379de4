#pragma once
// The PC's SSH client identity towards a paired phone: the agent key itself
// in the OpenSSH file forms, so its public half is the key the phone already
// received when it paired.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mesh {

// "tarvik_phone_ssh" in the base state directory.
std::string phoneSSHKeyPath();
// "ssh-ed25519 <base64 key blob>" (no comment, no line end) for a 64-byte key.
std::string sshAuthorizedKey(std::string_view key64);
// The unencrypted "openssh-key-v1" private key file, PEM-armoured, for a
// 64-byte key; `checkInt` is the private section's check value.
util::Result<std::string> encodeOpenSSHPrivateKey(std::string_view key64, std::string_view comment, uint32_t checkInt);

// Makes sure the private key file exists (an existing non-empty file is kept
// whatever it holds) and returns its path. A new file gets the agent key with
// the comment "tarvik-agent" (0600) and its ".pub" beside it (0644).
util::Result<std::string> ensurePhoneSSHClientKey();
// The same for an explicit path and key (tests, and the function above).
util::Result<std::string> ensurePhoneSSHClientKeyAt(const std::string& path, std::string_view key64);

}  // namespace mesh
