#pragma once
// Where pairing and the mesh node keep their files, and the node's name. The
// device-lease calls are defined with the leases (phone_leases.cpp); only the
// device routes call them.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace mesh {

// The file the mesh node keeps inside its state folder.
inline constexpr const char* kMeshStateFile = "mesh.state";

// Lower-cased; only a-z, 0-9 and "-" kept; "-" trimmed from both ends.
std::string sanitizeNodeLabel(std::string_view s);
// "tarvik-<label>" from the host name, or a sibling folder's name that holds
// newer node state; "" when the host name gives no usable label.
std::string machineNodeName(std::string_view hostName, bool pinned, const std::string& baseDir);
// QUORVEL_BETA_MESH_DIR, trimmed, is non-empty.
bool pinnedMeshDir();
// The mesh node's name (QUORVEL_BETA_NODE_HOSTNAME, the legacy node, the host
// name, or "quorvel-agent-beta"; channel suffix applied where due).
std::string nodeHostname();
// QUORVEL_BETA_MESH_DIR, else "beta-mesh-<node>" in the base state directory.
std::string stateDir(std::string_view nodeName);
// The node's state file is missing or smaller than 64 bytes.
bool stateEmpty(const std::string& dir);
// "agent_pairing.json" in QUORVEL_BETA_PAIRING_DIR, else the base state directory.
std::string pairingFile();
// QUORVEL_BETA_AGENT_KEY, else "agent_ed25519" in the base state directory.
std::string agentKeyPath();

// SSH-forwarding state of one device as the device list shows it.
struct sshLeaseView {
  bool Enabled = false;
  bool Online = false;
  bool Selected = false;
};
// Every device with a lease, whether it is valid now and selected.
std::map<std::string, sshLeaseView> sshLeaseViews(util::WallTime now);
// Publishes (enable) or withdraws a device's SSH lease; (whether the device's
// lease state changed, the write error or "").
std::pair<bool, std::string> updateDeviceLease(std::string_view deviceID, std::string_view label, std::string_view addr,
                                               int sshPort, int64_t ts, bool enable);

}  // namespace mesh
