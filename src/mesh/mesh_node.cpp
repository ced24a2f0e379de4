/*
 * Chooses the node implementation from the environment and tests for overlay addresses.
 */
#include "mesh/mesh_node.hpp"

#include <arpa/inet.h>

#include "util/env.hpp"
#include "util/strings.hpp"

namespace mesh {

bool overlayIPv4(const std::string& ip) {
  unsigned char a[4];
  if (::inet_pton(AF_INET, ip.c_str(), a) != 1) return false;
  return a[0] == 100 && (a[1] & 0xc0) == 64;
}

std::unique_ptr<MeshNode> newMeshNode(const MeshNodeConfig& cfg) {
  if (util::trimSpace(env::get("TARVIK_MESH_NODE")) == "loopback") return newLoopbackMeshNode(cfg);
  return newHostMeshNode(cfg);
}

}  // namespace mesh
