#pragma once
// The LAN listener: the API over TLS on every address at the LAN port, with
// the self-signed certificate that phones pin, for when the overlay cannot
// be used.
#include <functional>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "net/server.hpp"

namespace mesh {

using LineOut = std::function<void(const std::string&)>;  // one printed line, no line end

// The host's firewall is the administrator's: say which port to allow, and
// where, on this system.
std::string lanFirewallLine(const std::string& port);
void ensureLANFirewallRule(const std::string& port, const LineOut& out);

// Loads or renews the certificate, listens on `bindHost`:<lanPort> and prints
// the banner; null (after printing why) when the LAN path is disabled.
std::unique_ptr<net::Server> startLANServe(net::Handler handler, const std::string& bindHost, const LineOut& out);
// startLANServe on "0.0.0.0", printing to standard output, then serves until
// the listener ends. One attempt; failures only disable the LAN path.
void runLANServe(net::Handler handler);

}  // namespace mesh
