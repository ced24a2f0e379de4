// The dialling WebSocket client (wsDial): the connection is the same loop
// WebSocket the server runs, on a loop of the shared pool, so a client costs
// no thread of its own. The caller's blocking calls (read, sendWait, ping,
// close) wait on the loop's answers with their deadlines. Received messages
// land in a bounded inbox; while it holds kInboxCapacity unread messages,
// reading pauses until the owner reads again. "wss://" runs the same
// connection over a TLS stream (loop_websocket_tls.cpp).
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include "net/ws_dial_impl.hpp"

namespace net {

namespace detail {

util::Result<WsURL> parseWsURL(const std::string& url) {
  auto u = splitURL(url, "ws", "wss");
  if (u && u->credentials) return util::fail("websocket: credentials in the URL are not used");
  if (u) return *u;
  switch (u.error()) {
    case UrlError::Scheme: return util::fail("websocket: unsupported URL scheme (only ws:// and wss:// are supported)");
    case UrlError::Host: return util::fail("websocket: invalid host");
    case UrlError::NoHost: return util::fail("websocket: missing host in URL");
    case UrlError::Port: break;
  }
  return util::fail("websocket: invalid port");
}

std::string describeWsError(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() && ec.value() != 0) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return std::string("tls: ") + buf;
  }
  return ec.message();
}

}  // namespace detail

util::Result<std::shared_ptr<WsConn>> wsDial(const std::string& url, const WsDialOptions& opts) {
  auto u = detail::parseWsURL(url);
  if (!u) return util::fail(u.error());
  if (u->tls) return detail::dialTls(*u, opts);
  Loop& loop = LoopPool::shared().next();
  auto ws =
      std::make_shared<detail::LoopWsImpl<detail::tcp::socket>>(loop, detail::tcp::socket(loop.impl().ioc()), nullptr);
  return detail::dialOn(ws, *u, opts, [](detail::tcp::socket&, auto then) { then({}); });
}

}  // namespace net
