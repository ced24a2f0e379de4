// A node for tests: logs in with the auth key at a loopback coordination
// server's control login, keeps the login name in the same state file the
// tenant guard reads, and stands in for overlay address 100.64.a.b with the
// loopback address 127.100.a.b (all of 127/8 is loopback on Linux).
#include <arpa/inet.h>

#include "mesh/coordination.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_node.hpp"
#include "mesh/mesh_state.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {

// 100.64.a.b -> 127.100.a.b; other text unchanged.
std::string loopbackFor(const std::string& ip) {
  unsigned char a[4];
  if (!overlayIPv4(ip) || ::inet_pton(AF_INET, ip.c_str(), a) != 1) return ip;
  return util::sprintf("127.100.%d.%d", a[2], a[3]);
}

class LoopbackMeshNode final : public MeshNode {
 public:
  explicit LoopbackMeshNode(MeshNodeConfig cfg) : cfg_(std::move(cfg)) {}

  util::Result<MeshStatus> up(std::chrono::milliseconds deadline) override {
    if (!cfg_.forceLogin && !stateEmpty(cfg_.stateDir)) {
      ip_ = persistedMeshIP(cfg_.stateDir);
      if (overlayIPv4(ip_)) return MeshStatus{{ip_}};
    }
    if (cfg_.authKey.empty()) return util::fail("loopback node: no saved state and no auth key");
    auto u = checkBrokerURL(cfg_.controlURL);
    if (!u || !cfg_.controlURL.starts_with("http://127."))
      return util::fail("loopback node: control URL must be a loopback http:// address");
    auto client = CoordinationClient::create(cfg_.controlURL, deadline);
    if (!client) return util::fail(client.error());
    json body = {{"auth_key", cfg_.authKey}, {"hostname", cfg_.hostname}};
    auto doc = client->call("POST", "/control/login", &body);
    if (!doc) return util::fail("control login: " + doc.error());
    std::string login = doc->value("login_name", ""), ip = doc->value("node_ip", "");
    if (!overlayIPv4(ip)) return util::fail("control login: no overlay address in the reply");
    if (auto s = writeMeshState(cfg_.stateDir, login, ip); !s) return util::fail("save node state: " + s.error());
    ip_ = ip;
    return MeshStatus{{ip_}};
  }
  std::string listenAddr(int port) const override { return loopbackFor(ip_) + ":" + std::to_string(port); }
  std::string dialAddr(const std::string& overlayHostPort) const override {
    size_t colon = overlayHostPort.rfind(':');
    if (colon == std::string::npos) return loopbackFor(overlayHostPort);
    return loopbackFor(overlayHostPort.substr(0, colon)) + overlayHostPort.substr(colon);
  }
  void close() override {}
  std::string describe() const override {
    return "MESH-UP: loopback test node " + ip_ + " on " + loopbackFor(ip_) + " (TARVIK_MESH_NODE=loopback)";
  }

 private:
  MeshNodeConfig cfg_;
  std::string ip_;
};

}  // namespace

std::unique_ptr<MeshNode> newLoopbackMeshNode(const MeshNodeConfig& cfg) {
  return std::make_unique<LoopbackMeshNode>(cfg);
}

}  // namespace mesh
