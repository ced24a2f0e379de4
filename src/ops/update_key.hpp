#pragma once
// The update signing key pinned into this build (standard base64 of a
// 32-byte Ed25519 public key), from the CMake setting AGENT_UPDATE_PUBKEY.
// Empty when the build was configured without one. Nothing at run time can
// change it: an environment or file override would let whoever controls
// those choose which updates pass as signed.
#include <string_view>

namespace ops {

std::string_view pinnedUpdateKey();

}  // namespace ops
