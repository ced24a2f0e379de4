#pragma once
// The route table of the API: every pattern, its wrappers and its handler,
// in registration order, with the static web client at "/".
#include <memory>
#include <string_view>

#include "net/mux.hpp"
#include "net/websocket.hpp"

namespace session {
class Manager;
}
namespace fabric {
class fabricStoreT;
}
namespace identity {
struct Stores;
}

namespace api {

class AnomalyCheck;

// The stores a table serves and its device access anomaly check: each one
// left empty is the process's own, made on first use. The identity stores
// (the device registry and the audit log) go on every request the table
// takes, for the token guard and the handlers, watched by the check.
struct RouteStores {
  std::shared_ptr<fabric::fabricStoreT> fabric;
  std::shared_ptr<const identity::Stores> identity;
  std::shared_ptr<AnomalyCheck> anomaly = nullptr;
};

// Builds a new, independent table over `m` (one per listener). The first
// call of the process also starts the transfer-usage and transport-health
// writers; later calls share them. The hook endpoint's "done" reports go to
// the fabric store (and audit log) of the table built last.
net::Mux routes(session::Manager& m, RouteStores stores = {});

// The accept options of the streaming routes' WebSocket upgrades, built anew
// for each upgrade: permessage-deflate with context takeover when offered;
// origins unchecked when QUORVEL_BETA_WS_INSECURE is exactly "1", otherwise
// checked against the patterns of QUORVEL_BETA_WS_ORIGINS (comma separated);
// `subprotocol`, when not empty, is the one subprotocol offered; messages
// from the client are limited to 32768 bytes.
net::WsAcceptOptions wsAcceptOptions(std::string_view subprotocol);

}  // namespace api
