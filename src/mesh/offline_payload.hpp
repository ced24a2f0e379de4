#pragma once
// The offline pairing payload: what a phone needs to reach the LAN listener
// without the coordination server (endpoint, certificate pin, device token,
// the agent's public key), as compact JSON in URL-safe base64.
#include <cstdint>
#include <string>
#include <vector>

namespace mesh {

struct offlinePayload {
  std::string ep;           // "192.168.1.20:7780"
  std::string cert_sha256;  // 64 lower-case hex digits
  std::string tok;          // the new device's token
  std::string apub;         // the agent's public key, standard base64
  int64_t exp = 0;          // Unix seconds
};

// {"v":1,"mode":"lan-tls","ep",...,"exp"} compact, then unpadded URL-safe base64.
std::string encodeOfflinePayload(const offlinePayload& p);

// The device label from the words after "pair-offline": "offline-lan" without
// a non-blank first word; else that word without control characters, cut to
// 40 characters, or "device" when nothing is left.
std::string offlineLabel(const std::vector<std::string>& args);

}  // namespace mesh
