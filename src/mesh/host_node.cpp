// The product's node on Linux: the host already joined the overlay (the
// agent, running as the user, can neither configure WireGuard nor speak the
// control protocol), so the node waits for the host's overlay address and
// binds to it, which keeps the API off every other interface.
#include <unistd.h>

#include <thread>

#include "mesh/mesh.hpp"
#include "mesh/mesh_node.hpp"
#include "platform/net_interfaces.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {

class HostMeshNode final : public MeshNode {
 public:
  explicit HostMeshNode(MeshNodeConfig cfg) : cfg_(std::move(cfg)) {}

  util::Result<MeshStatus> up(std::chrono::milliseconds deadline) override {
    // The saved state names the tenant the pairing assigned; a forced login
    // means that pairing is void.
    if (cfg_.forceLogin) (void)::unlink(util::joinPath(cfg_.stateDir, kMeshStateFile).c_str());
    std::string want(util::trimSpace(env::get("QUORVEL_BETA_MESH_IFACE")));
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (const auto& a : platform::netInterfaces().addresses()) {
        if (a.ipv6 || !a.up || !overlayIPv4(a.address)) continue;
        if (!want.empty() && a.iface != want) continue;
        ip_ = a.address;
        iface_ = a.iface;
        return MeshStatus{{ip_}};
      }
      if (std::chrono::steady_clock::now() >= end)
        return util::fail(want.empty() ? "no interface has an overlay address (100.64.0.0/10)"
                                       : "interface " + want + " has no overlay address (100.64.0.0/10)");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  std::string listenAddr(int port) const override { return ip_ + ":" + std::to_string(port); }
  std::string dialAddr(const std::string& overlayHostPort) const override { return overlayHostPort; }
  void close() override {}
  std::string describe() const override {
    return "MESH-UP: host overlay " + iface_ + " " + ip_ +
           (cfg_.authKey.empty() ? "" : " (auth key not used: the host joined the overlay itself)");
  }

 private:
  MeshNodeConfig cfg_;
  std::string ip_, iface_;
};

}  // namespace

bool hostOverlayPresent() {
  std::string want(util::trimSpace(env::get("QUORVEL_BETA_MESH_IFACE")));
  for (const auto& a : platform::netInterfaces().addresses())
    if (!a.ipv6 && a.up && overlayIPv4(a.address) && (want.empty() || a.iface == want)) return true;
  return false;
}

std::unique_ptr<MeshNode> newHostMeshNode(const MeshNodeConfig& cfg) { return std::make_unique<HostMeshNode>(cfg); }

}  // namespace mesh
