#pragma once
// The PC's own Ed25519 identity (the agent key), its public key text and the
// tenant id derived from it. The key is created once per installation; every
// paired phone and the PC's tenant depend on it staying, so it is never
// replaced on a mere read error.
#include <functional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace mesh {

// Loads the 64-byte key at `path`, creating it when the file does not exist.
// A file of another size is moved aside to "<path>.bad-<UTC time>" and a new
// key takes its place. Creating and replacing happen under a lock file
// ("<path>.lock"); a new key is published with a no-replace link of a fully
// written file and the file on disk is read back, so processes that start
// together agree. Any other read error, or a key that could not be saved, is
// an error: the caller then has no key.
// `beforePublish` runs between generating a key and publishing it (tests use
// it to play the other process).
util::Result<std::string> loadOrCreateAgentKey(const std::string& path, util::WallTime now,
                                               const std::function<void()>& beforePublish = {});

// The process-wide agent key (64 bytes), loaded or created from
// `agentKeyPath` on the first call; empty when there is none (logged once).
std::string agentKey();
// Standard base64 (44 characters) of the key's last 32 bytes; "" when empty.
std::string publicKeyText(std::string_view key64);
// `publicKeyText` of the process's agent key; "" when it has none.
std::string agentPubB64();
// "qz-" and the first 16 hex digits of SHA-256 over the public key text.
std::string tenantForPubkey(std::string_view pubText);
// Signs `message` with the agent key; an error when the process has no key.
util::Result<std::string> agentSign(std::string_view message);

}  // namespace mesh
