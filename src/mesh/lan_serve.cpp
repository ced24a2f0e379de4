#include "mesh/lan_serve.hpp"

#include <cstdio>

#include "mesh/lan_cert.hpp"
#include "net/tls_server.hpp"
#include "util/strings.hpp"

namespace mesh {

std::string lanFirewallLine(const std::string& port) {
  return "LAN-FW: the agent does not change the Linux firewall; if one filters inbound traffic (nftables, ufw, "
         "firewalld), allow TCP port " +
         port + " yourself, e.g. sudo ufw allow " + port + "/tcp";
}

void ensureLANFirewallRule(const std::string& port, const LineOut& out) { out(lanFirewallLine(port)); }

std::unique_ptr<net::Server> startLANServe(net::Handler handler, const std::string& bindHost, const LineOut& out) {
  auto cert = loadOrCreateLANCert();
  if (!cert) {
    out("LAN-SERVE: cert load/create failed (offline LAN disabled): " + cert.error());
    return nullptr;
  }
  // The server's header deadline (which also ends idle keep-alive
  // connections) applies to TLS connections as to plain ones; a WebSocket,
  // once upgraded, is ruled by its own pings.
  auto srv = net::startTLS(bindHost + ":" + lanPort(), cert->certPEM, cert->keyPEM, std::move(handler));
  if (!srv) {
    out("LAN-SERVE: listen failed (offline LAN disabled): " + srv.error());
    return nullptr;
  }
  // The lines and discovery name the port really bound (port 0 picks one).
  std::string bound = (*srv)->addr();
  std::string port = bound.substr(bound.rfind(':') + 1);
  noteLANPortBound(port);
  ensureLANFirewallRule(port, out);
  std::string ip = lanIPv4();
  out(util::sprintf("LAN-OFFLINE-TLS serving on https://%s:%s  (cert PIN sha256=%s)",
                    ip.empty() ? "<lan-ip>" : ip.c_str(), port.c_str(), cert->fingerprint.c_str()));
  return std::move(*srv);
}

void runLANServe(net::Handler handler) {
  LineOut out = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto srv = startLANServe(std::move(handler), "0.0.0.0", out);
  if (!srv) return;
  if (auto st = srv->wait(); !st) out("LAN-SERVE: http.Serve exited: " + st.error());
}

}  // namespace mesh
