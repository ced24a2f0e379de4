// The LAN listener: TLS streams on the same event loops, table and rules as
// the plain server (tls_server.hpp). The handshake runs on the loop under a
// deadline and counts against the caps like any connection waiting for its
// request; the route table then sees the client's own address.
#include "net/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include "net/http_conn.hpp"
#include "net/tls_stream.hpp"

namespace net {

namespace detail {

tcp::socket& lowestOf(TlsStream& s) { return s.next_layer(); }

void asyncHandshake(TlsStream& s, std::function<void(const beast::error_code&)> done) {
  s.async_handshake(asio::ssl::stream_base::server,
                    [done = std::move(done)](const beast::error_code& ec) { done(ec); });
}

}  // namespace detail

namespace {

namespace ssl = boost::asio::ssl;

std::string sslError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

util::Result<std::shared_ptr<ssl::context>> serverContext(const std::string& certPEM, const std::string& keyPEM) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(certPEM), ec);
  if (!ec) ctx->use_private_key(boost::asio::buffer(keyPEM), ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(raw) != 1) {
    std::string why = ec ? ec.message() : sslError();
    ERR_clear_error();
    return util::fail("tls: certificate and key: " + why);
  }
  return ctx;
}

}  // namespace

util::Result<std::unique_ptr<Server>> startTLS(const std::string& addr, const std::string& certPEM,
                                               const std::string& keyPEM, Handler handler, TlsServerOptions opts) {
  auto ctx = serverContext(certPEM, keyPEM);
  if (!ctx) return util::fail(ctx.error());
  auto st = std::make_shared<detail::ServerState>();
  st->handler = std::move(handler);
  st->opts = opts.http;
  // A front end's word about whom it forwards means nothing on the LAN.
  st->opts.forwardSecret.clear();
  st->opts.forwardSecretSource = nullptr;
  st->tls = true;
  st->handshakeTimeout = opts.handshakeTimeout;
  st->starter = [ctx = *ctx](const std::shared_ptr<detail::ServerState>& s, uint64_t id, Loop& loop,
                             detail::tcp::socket sock, std::string remote, std::string peer) {
    detail::TlsStream stream(std::move(sock), *ctx);
    detail::runConn<detail::TlsStream>(s, id, loop, std::move(stream), std::move(remote), std::move(peer));
  };
  return detail::startServer(addr, std::move(st));
}

}  // namespace net
