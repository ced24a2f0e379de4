#pragma once
// Bringing the mesh node up: four attempts of at most 60 s with pauses of 3,
// 6, 12 and 24 s after failures, a standby control server from the third
// attempt, and the overlay address saved in "mesh_ip.txt".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/mesh_node.hpp"
#include "util/result.hpp"

namespace mesh {

struct MeshUpOptions {
  std::function<void(std::chrono::milliseconds)> sleep;                      // default: sleep the thread
  std::function<std::unique_ptr<MeshNode>(const MeshNodeConfig&)> makeNode;  // default: newMeshNode
  std::function<void(const std::string&)> out;                               // one line; default: standard output
  std::chrono::milliseconds attemptDeadline{60000};
  // The control server for the first attempts; `controlURL` when unset.
  std::optional<std::string> control;
  // Record the address in "mesh_ip.txt" for discovery; off for a node that
  // is not this host's (the test client of `mesh-test`).
  bool saveAddress = true;
};

struct MeshUpResult {
  std::unique_ptr<MeshNode> node;
  std::string ip;  // the first overlay address, or "(none)"
};

// An error (after "MESH-UP-FAIL (gave up after 4 attempts): ..." was printed)
// when every attempt failed; the roles then exit 1.
util::Result<MeshUpResult> meshUp(const std::string& nodeName, const std::string& authKey,
                                  const MeshUpOptions& opts = {});

}  // namespace mesh
