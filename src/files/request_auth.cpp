/*
 * Answers the file routes' questions about a request by passing them to the identity layer, and
 * keeps no state of its own.
 */
#include "files/request_auth.hpp"

#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"

namespace files {

bool checkRequestToken(net::ResponseWriter& w, net::Request& r) { return identity::checkToken(w, r); }

std::string requestDevice(const net::Request& r) {
  const std::string token = requestToken(r);
  if (token.empty()) return "";
  // An unknown token gives the same "" as a missing one.
  return identity::devicesOf(r).TokenDevice(token).value_or("");
}

std::string requestToken(const net::Request& r) { return identity::httpTokenFromRequest(r); }

Caller requestCaller(const net::Request& r) {
  // This classifies and does not authenticate: whatever isOwnerToken turns down counts as a
  // device.
  return identity::isOwnerToken(identity::httpTokenFromRequest(r)) ? Caller::owner : Caller::device;
}

void auditRequest(const net::Request& r, const std::string& action, const std::string& detail) {
  identity::auditOf(r).record(action, detail, identity::clientIP(r));
}

}  // namespace files
