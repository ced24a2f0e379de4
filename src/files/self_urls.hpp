#pragma once
// The base URLs at which other devices reach this PC, handed out with file
// grants: the overlay address first, then the LAN TLS listener.
#include <functional>
#include <string>
#include <vector>

namespace files {

struct LanEndpoint {
  std::string ipv4;  // "" when no LAN address is known
  std::string port;
};

// The LAN listener's address, filled at start-up by whoever runs it; until
// then (or when it answers an empty address) no LAN URL is given.
void setLanEndpoint(std::function<LanEndpoint()> f);

// "http://<mesh_ip.txt>:7777" (17777 on dev) when the mesh address file
// holds an address, then "https://<lan ip>:<lan port>" when known.
std::vector<std::string> meshSelfURLs();

}  // namespace files
