#pragma once
// The secret by which the durable host knows its own front end (`serve`,
// `agent proxy`): made anew each time the host starts, kept in a 0600 file
// of the state folder that only the two processes' user can read. The front
// end sends it with the client's address in a private header; the host
// trusts that address only when the secret matches.
#include <functional>
#include <string>

namespace agent {

// The host's secret as its server checks it: made at once, written for the
// front end only by `publish`, which the host calls once its bind has
// succeeded (a host that cannot bind, a second one started on the same
// state folder, must never replace the running host's secret). From then on
// it is asked again whenever a front end names a client: a file that is gone
// (removed, never written) or holds another secret (a restored backup, a
// host of an older build) is written again with this host's, so a front end
// that could not prove its clients can do so again on its next request (the
// host meanwhile refuses them rather than take them for local ones). A
// secret that could not be made is made then. A failed or repeated rewrite
// waits a second, so two hosts that share a state folder never fight over
// the file on every request.
struct ForwardSecretKeeper {
  std::function<std::string()> source;
  std::function<void()> publish;
};
ForwardSecretKeeper forwardSecretKeeper();

// The front end: the host's current secret, read again when the file changed.
std::function<std::string()> forwardSecretReader();

}  // namespace agent
