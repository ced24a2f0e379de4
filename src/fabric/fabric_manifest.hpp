#pragma once
// App manifests: the capability names, the app id rule, the canonical bytes
// an app signs, and the check of the Ed25519 signature over them.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace fabric {

struct fabricManifest {
  std::string SchemaVersion;
  std::string AppID;
  std::string Name;
  std::string Version;
  std::string PublicKey;  // standard base64, 32 bytes
  std::vector<std::string> Capabilities;
  std::string Signature;  // standard base64, 64 bytes
};

bool fabricCapabilityName(std::string_view name);
// Trimmed, lower-cased, known, de-duplicated and sorted; an empty list is
// not an error here (callers refuse it).
util::Result<std::vector<std::string>> normalizeFabricCapabilities(const std::vector<std::string>& caps);
// ^[a-z0-9][a-z0-9._-]{2,63}$ on the already normalised id.
bool validFabricAppID(std::string_view id);
std::string fabricManifestBytes(const std::string& schemaVersion, const std::string& appID, const std::string& name,
                                const std::string& version, const std::string& publicKey,
                                const std::vector<std::string>& capabilities);
// Normalises `m` in place and checks identity, capabilities, key and
// signature, in that order.
util::Status verifyFabricManifest(fabricManifest& m);
// Ed25519 (pure) of `msg` by the raw 32-byte key.
bool verifyEd25519(std::string_view rawKey, std::string_view msg, std::string_view rawSig);

}  // namespace fabric
