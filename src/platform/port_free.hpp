#pragma once
// Whether a TCP address could be bound now: the test a caller makes before
// it starts a server that must own the address, when a process already
// holding it (paused, slow, busy) would otherwise look like nobody.
#include <string>

namespace platform {

// False when some socket holds "host:port" ("[v6]:port") for listening
// (EADDRINUSE on a test bind with the options our servers use); true when
// the bind succeeds, or fails for another reason (a bad or foreign address:
// the server's own bind will say why).
bool tcpAddressFree(const std::string& hostPort);

}  // namespace platform
