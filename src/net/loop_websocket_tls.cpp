// The WebSocket of a TLS connection on its loop (one translation unit of its
// own: the TLS instantiation is the costly one to compile).
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/loop_ws_impl.hpp"
#include "net/tls_stream.hpp"

namespace net::detail {

std::shared_ptr<LoopWs> acceptTlsWs(WsUpgrade& up) {
  std::unique_ptr<TlsStream> tls(up.tls);
  up.tls = nullptr;
  using Base = asio::ssl::stream<tcp::socket>;
  return acceptOn<Base>(*up.tlsLoop, Base(std::move(static_cast<Base&>(*tls))), up);
}

}  // namespace net::detail
