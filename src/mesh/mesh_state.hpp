#pragma once
// What the mesh node keeps on disk and the tenant guard reads: the node's
// state file (its current profile and the tenant it is logged in as), the
// pairing metadata, and the coordination server URL they give.
#include <map>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace mesh {

// The node state file: a JSON object of base64 members; "_current-profile"
// names the profile whose JSON holds Config.UserProfile.LoginName (the
// tenant). `nodeIP` is kept beside it so a node can resume without logging in.
util::Status writeMeshState(const std::string& dir, const std::string& loginName, const std::string& nodeIP);
// The saved overlay address ("" when none or unreadable).
std::string persistedMeshIP(const std::string& dir);
// The saved login name, read without starting the node.
util::Result<std::string> persistedMeshTenant(const std::string& dir);
// QUORVEL_BETA_EXPECTED_MESH_TENANT trimmed, else the pairing's "tenant" trimmed.
std::string expectedMeshTenant();
// An error when the saved tenant differs from the expected one (exact
// comparison) or cannot be read; passes when nothing is expected or saved.
util::Status checkMeshTenant(const std::string& dir);

// "agent_pairing.json": {"control_url", "tenant"} written atomically (0600).
void savePairing(const std::string& controlURL, const std::string& tenant);
std::optional<std::map<std::string, std::string>> loadPairingMetadata();
// QUORVEL_CONTROL, else the pairing's "control_url", else the coordination
// server of pairing (brokerURL: QUORVEL_BETA_BROKER, else the build's
// default; may be empty).
std::string controlURL();

}  // namespace mesh
