#pragma once
// Token authentication of the API: the owner token and device tokens, the
// client address, per-address lockout with a growing lock, the global
// failure window, the failure delay, and the `requireToken` wrapper.
//
// Calling order for a handler that authenticates itself (the same as the
// wrapper's): clientIP, authLocked (429), take the token, tokenOK,
// authRecord, and on failure authTarpit before the 401.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.hpp"

namespace identity {

class IdentityStore;

// The address used for lockout and audit: the connection's peer, or the
// client our own front end forwarded (proven by its secret, see
// net::Request::forwarded). "X-Forwarded-For" (its last element) is honoured
// only when QZ_TRUST_XFF was "1" at start, the TCP peer itself is loopback
// (a reverse proxy the administrator runs there) and the request was not
// forwarded by our front end, so a remote client cannot pose as another
// address, or as loopback, by writing the header.
std::string clientIP(const net::Request& r);
bool loopbackIP(std::string_view addr);

bool authLocked(const std::string& addr);
void authRecord(const std::string& addr, bool ok);
bool globalLocked();
void globalFail();

// The owner token (QUORVEL_BETA_TOKEN, else QUORVEL_BETA_TOKEN_FILE), read
// anew on every call; empty when none.
std::string expectedToken();
// The owner token or a non-revoked device's token of `store` (whose
// last-seen time it marks). Compares SHA-256 digests
// in constant time, so neither the tokens' bytes nor their lengths leak.
bool tokenOK(IdentityStore& store, std::string_view token);
// Whether the token is exactly the owner token (digest comparison).
bool isOwnerToken(std::string_view token);

std::string httpTokenFromRequest(const net::Request& r);
struct WsToken {
  std::string token;
  std::string subprotocol;  // the entry to echo; empty when from the query
};
WsToken wsTokenFromRequest(const net::Request& r);
// The token check of a WebSocket upgrade: lock-out (429), the token from the
// subprotocol or query (then the Bearer header when `headerToo`), the attempt
// recorded, and a failure tarpitted before its 401. nullopt once answered.
std::optional<WsToken> wsAuthorize(net::ResponseWriter& w, const net::Request& r, bool headerToo = false);

// The failure delay (QUORVEL_BETA_AUTH_DELAY_MS, read once).
std::chrono::milliseconds authDelay();
std::chrono::milliseconds parseAuthDelay(std::string_view value);
// Delays the failure answer being written to `w` by the failure delay. The
// connection holds the answer back on its loop, so a stream of bad tokens
// ties up no worker.
void authTarpit(net::ResponseWriter& w);

// The wrapper's steps on their own, for a handler that also takes other
// credentials: true when the request may go on; otherwise the 429 or the
// (tarpitted) 401 has been written. Device tokens are looked up in the
// registry of the request's stores (identity/stores.hpp), as they are by
// wsAuthorize and callerMayAdminDevices.
bool checkToken(net::ResponseWriter& w, const net::Request& r);
net::Handler requireToken(net::Handler next);

// The device-administrator rule: the owner token, or a trusted, non-revoked
// device's token.
bool callerMayAdminDevices(const net::Request& r);

// Tests: forget every lock and the global window, and read the start-up
// settings (query tokens, XFF trust, delay) again on next use.
void resetAuthStateForTest();

}  // namespace identity
