// The WebSocket of a TLS connection on its loop, both ends: the server's
// accepted upgrade and the "wss://" dial (one translation unit of their own:
// the TLS instantiation is the costly one to compile).
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/loop_ws_impl.hpp"
#include "net/tls_stream.hpp"
#include "net/ws_dial_impl.hpp"
#include "util/files.hpp"

namespace net::detail {

using TlsBase = asio::ssl::stream<tcp::socket>;

std::shared_ptr<LoopWs> acceptTlsWs(WsUpgrade& up) {
  std::unique_ptr<TlsStream> tls(up.tls);
  up.tls = nullptr;
  return acceptOn<TlsBase>(*up.tlsLoop, TlsBase(std::move(static_cast<TlsBase&>(*tls))), up);
}

namespace {

// The dial contexts: one per extra CA bundle, kept for the life of the
// process. Loading the system's store costs milliseconds per dial, and a
// context freed on one loop right after another loop's stream let go of it
// races inside OpenSSL, so none is ever freed. Keyed by the bundle's bytes,
// not its path, so a rewritten file is read anew; the bundles are the
// operator's, a handful in a process's life.

// The peer is verified as any TLS client should: the system's CA store
// (which honours SSL_CERT_FILE) plus the caller's extra bundle, the host
// name against the certificate (set per dial), and SNI for a name.
util::Result<std::shared_ptr<asio::ssl::context>> dialContext(const std::string& caFile) {
  std::string pem;
  if (!caFile.empty()) {
    auto got = util::readFile(caFile, 8u << 20);
    if (!got) return util::fail("websocket: loading CA file: " + got.error());
    pem = std::move(*got);
  }
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<asio::ssl::context>>();
  std::lock_guard lk(mu);
  if (auto it = cache->find(pem); it != cache->end()) return it->second;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  ctx->set_default_verify_paths(ec);
  if (!pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return util::fail("websocket: loading CA file: " + ec.message());
  }
  (*cache)[pem] = ctx;
  return ctx;
}

}  // namespace

util::Result<std::shared_ptr<WsConn>> dialTls(const WsURL& u, const WsDialOptions& opts) {
  auto made = dialContext(opts.caFile);
  if (!made) return util::fail(made.error());
  std::shared_ptr<asio::ssl::context> ctx = *made;
  Loop& loop = LoopPool::shared().next();
  auto ws = std::make_shared<LoopWsImpl<TlsBase>>(loop, TlsBase(tcp::socket(loop.impl().ioc()), *ctx), nullptr);
  ws->keepAlive(ctx);
  auto& tls = ws->ws().next_layer();
  tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
  beast::error_code notIP;
  asio::ip::make_address(u.host, notIP);
  if (notIP && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
    return util::fail("websocket: dial " + u.hostPort + ": tls: cannot set server name");
  return dialOn(ws, u, opts, [](TlsBase& s, auto then) { s.async_handshake(asio::ssl::stream_base::client, then); });
}

}  // namespace net::detail
