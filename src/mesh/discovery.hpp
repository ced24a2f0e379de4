#pragma once
// Signed identity discovery: two public routes that tell a paired phone where
// this PC can be reached now (overlay address, or LAN port and certificate
// pin), signed with the agent key over the phone's fresh nonce.
#include <string>

#include "net/http.hpp"

namespace mesh {

// "mesh_ip.txt" in the base state directory.
std::string meshIPPath();
// The overlay address from "mesh_ip.txt", trimmed, when it is an IP address
// beginning with "100."; "" otherwise.
std::string currentMeshIP();
// "7777", or "17777" on the dev channel.
std::string meshAPIPort();

// The bytes each route signs.
std::string discoveryMessage(const std::string& nonce, const std::string& ip, const std::string& port);
std::string lanDiscoveryMessage(const std::string& nonce, const std::string& fingerprint, const std::string& port);

void handleIdentityDiscover(net::ResponseWriter& w, net::Request& r);
void handleLANIdentityDiscover(net::ResponseWriter& w, net::Request& r);

}  // namespace mesh
