/*
 * Sorts a store failure by its text: what withoutServerPaths flags goes to writeServerFailure,
 * anything else goes out with the caller's status.
 */
#include "api/fabric/fabric_errors.hpp"

#include "net/reply.hpp"

namespace api {

void fabricStoreError(net::ResponseWriter& w, const std::string& text, int status) {
  bool server = false;
  (void)withoutServerPaths(text, &server);
  if (!server) return net::httpError(w, text, status);
  writeServerFailure(w, "fabric", text);
}

}  // namespace api
