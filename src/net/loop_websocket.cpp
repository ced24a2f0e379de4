// Accepting a WebSocket onto a pool loop (see loop_websocket.hpp): a plain
// socket moves to the loop its owner asks for; a TLS stream stays on the
// loop that served it.
#include "net/loop_websocket.hpp"

#include <unistd.h>

#include "net/loop_ws_impl.hpp"

namespace net {

std::shared_ptr<LoopWs> wsAcceptOnLoop(Loop& loop, ResponseWriter& w, Request& r, const WsAcceptOptions& opts) {
  detail::WsUpgrade up;
  if (!detail::takeUpgrade(w, r, opts, up, true)) return nullptr;
  if (up.tls) return detail::acceptTlsWs(up);
  detail::LoopSocket sock(loop.impl().ioc());
  boost::system::error_code ec;
  sock.assign(up.ipv6 ? detail::tcp::v6() : detail::tcp::v4(), up.fd, ec);
  if (ec) {
    ::close(up.fd);
    return nullptr;
  }
  return detail::acceptOn(loop, detail::EagerWriteSocket(std::move(sock)), up);
}

}  // namespace net
