#include "net/websocket.hpp"

namespace net {
std::shared_ptr<WsConn> wsAccept(ResponseWriter& w, Request& r, const WsAcceptOptions& opts) {
  httpError(w, "websocket: not available", 500);
  return nullptr;
}
bool isWebSocketUpgrade(const Request& r) { return false; }
bool wsOriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  return origin.empty();
}
util::Result<std::shared_ptr<WsConn>> wsDial(const std::string& url, const WsDialOptions& opts) {
  return util::fail("websocket: not available");
}
}  // namespace net
