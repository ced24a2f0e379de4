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
  WsURL u;
  std::string_view s(url);
  if (s.starts_with("ws://")) {
    s.remove_prefix(5);
    u.port = "80";
  } else if (s.starts_with("wss://")) {
    s.remove_prefix(6);
    u.tls = true;
    u.port = "443";
  } else {
    return util::fail("websocket: unsupported URL scheme (only ws:// and wss:// are supported)");
  }
  auto end = s.find_first_of("/?#");
  u.hostPort = std::string(s.substr(0, end));
  if (u.hostPort.find('@') != std::string::npos) return util::fail("websocket: credentials in the URL are not used");
  std::string rest = end == std::string_view::npos ? "" : std::string(s.substr(end));
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest[0] == '?') rest = "/" + rest;
  u.target = rest;
  const std::string& hp = u.hostPort;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string::npos) return util::fail("websocket: invalid host");
    u.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') u.port = hp.substr(close + 2);
  } else if (auto colon = hp.rfind(':'); colon != std::string::npos) {
    u.host = hp.substr(0, colon);
    u.port = hp.substr(colon + 1);
  } else {
    u.host = hp;
  }
  if (u.host.empty()) return util::fail("websocket: missing host in URL");
  auto p = util::parseInt(u.port);
  if (!p || *p <= 0 || *p > 65535) return util::fail("websocket: invalid port");
  return u;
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
