#pragma once
// The secret by which the durable host knows its own front end (`serve`,
// `agent proxy`): made anew each time the host starts, kept in a 0600 file
// of the state folder that only the two processes' user can read. The front
// end sends it with the client's address in a private header; the host
// trusts that address only when the secret matches.
#include <functional>
#include <string>

namespace agent {

// The host: a new secret, written for the front end. "" when it cannot be
// made or written (forwarded clients are then counted as the front end).
std::string publishForwardSecret();

// The front end: the host's current secret, read again when the file changed.
std::function<std::string()> forwardSecretReader();

}  // namespace agent
