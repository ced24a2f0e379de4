/*
 * Brings an app's manifest into one normal form and checks the app's Ed25519 signature over it.
 * verifyFabricManifest drives the rest: it normalises identity and capabilities, decodes key and
 * signature, rebuilds the signed bytes from the normalised fields and hands them to verifyEd25519.
 * Nothing is kept between calls; the manifest passed in carries the result.
 */
#include "fabric/fabric_manifest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "fabric/fabric_json.hpp"
#include "util/strings.hpp"

namespace fabric {

namespace {
// The order here is free, as the lookup is linear. The size must match the number of names: a slot
// left over would be an empty view and make the empty name count as known.
constexpr std::array<std::string_view, 10> kCapabilities{
    "devices.read", "events.read",  "evidence.write",  "files.transfer",  "harness.run",
    "runs.read",    "tasks.submit", "workspaces.read", "workspaces.sync", "workspaces.handoff"};
}

bool fabricCapabilityName(std::string_view name) {
  return std::find(kCapabilities.begin(), kCapabilities.end(), name) != kCapabilities.end();
}

// One unknown name fails the whole list. For example " Runs.Read", "events.read", "runs.read"
// gives "events.read", "runs.read".
util::Result<std::vector<std::string>> normalizeFabricCapabilities(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string n = util::toLower(util::trimSpace(c));
    if (!fabricCapabilityName(n)) return util::fail("unknown capability: " + n);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  // The list is signed in sorted order, so the order in which a manifest names its capabilities
  // does not affect the check.
  std::sort(out.begin(), out.end());
  return out;
}

bool validFabricAppID(std::string_view id) {
  // Must come before the look at id[0], which needs a non-empty id.
  if (id.size() < 3 || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Field order, the absence of white space and the string escapes are all part of what is signed;
// changing any of them makes existing signatures fail. The signature itself is left out.
std::string fabricManifestBytes(const std::string& schemaVersion, const std::string& appID, const std::string& name,
                                const std::string& version, const std::string& publicKey,
                                const std::vector<std::string>& capabilities) {
  std::string out;
  out += "{\"schema_version\":";
  appendJSONString(out, schemaVersion);
  out += ",\"app_id\":";
  appendJSONString(out, appID);
  out += ",\"name\":";
  appendJSONString(out, name);
  out += ",\"version\":";
  appendJSONString(out, version);
  out += ",\"public_key\":";
  appendJSONString(out, publicKey);
  out += ",\"capabilities\":[";
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (i) out.push_back(',');
    appendJSONString(out, capabilities[i]);
  }
  out += "]}";
  return out;
}

bool verifyEd25519(std::string_view rawKey, std::string_view msg, std::string_view rawSig) {
  if (rawKey.size() != 32 || rawSig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(rawKey.data()), rawKey.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and the message is verified in a single
  // call. Both frees below run on success and failure alike, and accept a null context.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(rawSig.data()), rawSig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The fields are overwritten as the checks go, so after a failure `m` may be partly normalised.
util::Status verifyFabricManifest(fabricManifest& m) {
  m.AppID = util::toLower(util::trimSpace(m.AppID));
  m.Name = std::string(util::trimSpace(m.Name));
  m.Version = std::string(util::trimSpace(m.Version));
  if (m.SchemaVersion != "1" || !validFabricAppID(m.AppID) || m.Name.empty() || m.Version.empty())
    return util::fail("invalid manifest identity");
  auto caps = normalizeFabricCapabilities(m.Capabilities);
  if (!caps || caps->empty()) return util::fail("invalid manifest capabilities");
  m.Capabilities = std::move(*caps);
  auto key = util::base64Decode(m.PublicKey);
  if (!key || key->size() != 32) return util::fail("invalid public key");
  auto sig = util::base64Decode(m.Signature);
  // Built from the normalised fields, so an app must sign the trimmed name and version, the
  // lower-case id and the sorted capabilities. The public key goes in as its base64 text, exactly
  // as given.
  std::string msg = fabricManifestBytes(m.SchemaVersion, m.AppID, m.Name, m.Version, m.PublicKey, m.Capabilities);
  if (!sig || sig->size() != 64 || !verifyEd25519(*key, msg, *sig)) return util::fail("invalid manifest signature");
  return {};
}

}  // namespace fabric
