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
// made or written.
std::string publishForwardSecret();

// The host: its secret as the server checks it, made and written at once.
// Asked again when a front end names a client: a secret that could not be
// made is made then, and a file that is gone (removed, or never written)
// is written again with it, so a front end that could not prove its
// clients can do so again on its next request (the host meanwhile refuses
// them rather than take them for local ones). A failed attempt is retried
// after a second.
std::function<std::string()> forwardSecretKeeper();

// The front end: the host's current secret, read again when the file changed.
std::function<std::string()> forwardSecretReader();

}  // namespace agent
