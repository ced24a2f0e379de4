#pragma once
// The node that puts this PC on the overlay network. On Linux the overlay is
// the host's own (an administrator-configured WireGuard or other interface
// with an address in 100.64.0.0/10): the host node waits for that address
// and binds to it. A loopback node, chosen with TARVIK_MESH_NODE=loopback,
// logs in at a test coordination server and maps overlay addresses onto
// 127/8 so several nodes can run on one machine in tests.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mesh {

struct MeshNodeConfig {
  std::string hostname;
  std::string controlURL;
  std::string authKey;  // may be empty
  std::string stateDir;
  // Discard saved state and log in afresh with the auth key.
  bool forceLogin = false;
};

struct MeshStatus {
  std::vector<std::string> addresses;  // overlay addresses, first is the node's
};

class MeshNode {
 public:
  virtual ~MeshNode() = default;
  // Brings the node up within `deadline`.
  virtual util::Result<MeshStatus> up(std::chrono::milliseconds deadline) = 0;
  // The local "ip:port" to bind for listening on the node's overlay address.
  virtual std::string listenAddr(int port) const = 0;
  // The "ip:port" to connect to for an overlay "ip:port".
  virtual std::string dialAddr(const std::string& overlayHostPort) const = 0;
  virtual void close() = 0;
  // One line about how the node came up (printed by the caller).
  virtual std::string describe() const = 0;
};

// TARVIK_MESH_NODE=loopback gives the loopback node, anything else the host node.
std::unique_ptr<MeshNode> newMeshNode(const MeshNodeConfig& cfg);
std::unique_ptr<MeshNode> newHostMeshNode(const MeshNodeConfig& cfg);
std::unique_ptr<MeshNode> newLoopbackMeshNode(const MeshNodeConfig& cfg);

// True for an IPv4 address in 100.64.0.0/10.
bool overlayIPv4(const std::string& ip);
// The host has an interface that is up with an overlay address (the one
// QUORVEL_BETA_MESH_IFACE names, when set): the host node has something to
// bind to.
bool hostOverlayPresent();

}  // namespace mesh
