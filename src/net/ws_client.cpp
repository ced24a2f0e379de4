// The single-owner WebSocket client: Beast over a plain or a TLS stream, each
// operation run on the caller's thread until it completes or the deadline
// passes (the socket is then closed so the operation ends).
#include "net/ws_client.hpp"

#include <openssl/err.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/strings.hpp"

namespace net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct WsURL {
  bool tls = false;
  std::string host, port, hostPort, target;
};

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
    return util::fail("websocket: unsupported URL scheme");
  }
  // The authority ends at the first of the three marks or, with npos, at the end of the URL.
  // Cutting it off first means an '@' or ':' in the path or query is never taken for credentials
  // or a port.
  auto end = s.find_first_of("/?#");
  u.hostPort = std::string(s.substr(0, end));
  if (u.hostPort.find('@') != std::string::npos) return util::fail("websocket: credentials in the URL are not used");
  std::string rest = end == std::string_view::npos ? "" : std::string(s.substr(end));
  // A fragment is not part of an HTTP request target, so it goes before the empty check: `#a`
  // alone becomes empty and then `/`.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest[0] == '?') rest = "/" + rest;
  u.target = rest;
  const std::string& hp = u.hostPort;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // closing bracket.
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
  // The scheme's default port passes through here too; 0 and 70000 are both refused before
  // anything is resolved.
  if (!p || *p <= 0 || *p > 65535) return util::fail("websocket: invalid port");
  return u;
}

// OpenSSL packs library and reason into one number, which ERR_error_string_n turns into text cut
// to fit `buf`; other categories have usable messages already.
std::string describe(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() && ec.value() != 0) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return std::string("tls: ") + buf;
  }
  return ec.message();
}

bool isIPLiteral(const std::string& h) {
  beast::error_code ec;
  asio::ip::make_address(h, ec);
  return !ec;
}

template <class Stream>
class WsClientImpl final : public WsClient {
 public:
  // `keep` holds what the stream refers to (the TLS context) for as long
  // as the stream lives.
  template <class... Args>
  WsClientImpl(std::string hostPort, std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)), where_(std::move(hostPort)), ws_(ioc_, std::forward<Args>(args)...) {}

  ~WsClientImpl() override { drop(); }

  asio::io_context& ioc() { return ioc_; }
  bws::stream<Stream>& ws() { return ws_; }
  tcp::socket& lowest() { return beast::get_lowest_layer(ws_); }
  const std::string& where() const { return where_; }

  // Runs the pending operation until `done` or the deadline. On the deadline
  // the socket is closed so the operation completes (with an error) before
  // its state goes away.
  bool runUntil(const bool& done, WsDeadline deadline) {
    // An io_context that ran out of work stays stopped, and running it again would return at once
    // without calling a handler. It is therefore restarted before each operation, and in the loop
    // whenever it stops with `done` still unset.
    ioc_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
      if (ioc_.stopped()) ioc_.restart();
    }
    if (done) return true;
    drop();
    ioc_.restart();
    // The handlers write to locals of the calling method and the operations use its buffers, so
    // they must all have run before this returns. The result stays false even if `done` was set
    // while draining, and drop() has made the connection unusable for later calls.
    ioc_.run();
    return false;
  }

  util::Status writeText(std::string_view data, WsDeadline deadline) override {
    if (broken_) return util::fail("websocket: connection closed");
    bool done = false;
    beast::error_code result;
    ws_.text(true);
    // The buffer only points at the caller's bytes. That is enough because runUntil returns only
    // after the handler has run, so `data` need not outlive this call.
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!runUntil(done, deadline)) return util::fail("websocket: " + where_ + ": deadline exceeded");
    if (result) {
      // A failed write may have left part of a frame on the wire, so the stream is not used again.
      broken_ = true;
      return util::fail("websocket: " + where_ + ": " + describe(result));
    }
    return {};
  }

  util::Result<WsMessage> read(WsDeadline deadline) override {
    if (broken_) return util::fail("websocket: connection closed");
    bool done = false;
    beast::error_code result;
    beast::flat_buffer buf;
    // Completes once a whole message is in `buf`, with its fragments joined. Beast answers pings
    // from inside a read, so none are answered while the owner makes no call.
    ws_.async_read(buf, [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!runUntil(done, deadline)) return util::fail("websocket: " + where_ + ": deadline exceeded");
    if (result) {
      broken_ = true;
      if (result == bws::error::closed) return util::fail("websocket: " + where_ + ": closed by peer");
      return util::fail("websocket: " + where_ + ": " + describe(result));
    }
    WsMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  void close(int code, WsDeadline deadline) override {
    if (!broken_ && ws_.is_open()) {
      bool done = false;
      // The outcome is ignored because the socket is dropped next in either case. A broken or
      // already closed connection skips the close frame.
      ws_.async_close(bws::close_reason(static_cast<uint16_t>(code)), [&](beast::error_code) { done = true; });
      runUntil(done, deadline);
    }
    drop();
  }

  // May be called repeatedly: close(), a timeout and the destructor can all reach it for one
  // connection. Errors from closing are discarded.
  void drop() {
    broken_ = true;
    beast::error_code ec;
    lowest().close(ec);
  }

 private:
  // Members are destroyed in reverse order, so the stream goes first, then the io_context it runs
  // on, then the TLS context it refers to. Keep `ws_` declared after both.
  std::shared_ptr<void> keep_;
  std::string where_;
  asio::io_context ioc_;
  bws::stream<Stream> ws_;
  bool broken_ = false;
};

// Resolve, connect, (TLS handshake,) WebSocket handshake; all before the
// deadline.
template <class Impl>
util::Status handshake(Impl& c, const WsURL& u, WsDeadline deadline, bool tls) {
  bool done = false;
  beast::error_code result;
  // Each path through the nested handlers ends here exactly once, with the first error or the
  // final success; setting `done` is what lets runUntil return.
  auto finish = [&](beast::error_code ec) {
    result = ec;
    done = true;
  };
  tcp::resolver resolver(c.ioc());
  resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
    if (ec) return finish(ec);
    asio::async_connect(c.lowest(), eps, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(ec);
      beast::error_code nd;
      // A failure to set the option lands in `nd` and is ignored, since it costs only latency.
      c.lowest().set_option(tcp::no_delay(true), nd);
      auto wsHandshake = [&] {
        c.ws().async_handshake(u.hostPort, u.target, [&](beast::error_code ec) { finish(ec); });
      };
      // A plain tcp::socket has no async_handshake, so this branch must be left out at compile
      // time for it.
      if constexpr (requires { c.ws().next_layer().async_handshake(ssl::stream_base::client, finish); }) {
        if (tls) {
          // `wsHandshake` is captured by copy because the connect handler, whose local it is, has
          // returned by the time the TLS handshake ends.
          c.ws().next_layer().async_handshake(ssl::stream_base::client, [&, wsHandshake](beast::error_code ec) {
            if (ec) return finish(ec);
            wsHandshake();
          });
          return;
        }
      }
      wsHandshake();
    });
  });
  if (!c.runUntil(done, deadline)) {
    resolver.cancel();
    return util::fail("websocket: dial " + u.hostPort + ": deadline exceeded");
  }
  if (result) {
    c.drop();
    if (result == bws::error::upgrade_declined)
      return util::fail("websocket: dial " + u.hostPort + ": upgrade refused");
    return util::fail("websocket: dial " + u.hostPort + ": " + describe(result));
  }
  return {};
}

// Must run before the handshake: the compression offer and the request's headers are settled
// there. With both sides disabled, messages travel uncompressed; a `readLimit` of 0 keeps Beast's
// own default.
template <class Impl>
void configure(Impl& c, const WsClientOptions& opts) {
  bws::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  c.ws().set_option(pmd);
  c.ws().set_option(
      bws::stream_base::decorator([](bws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  if (opts.readLimit) c.ws().read_message_max(opts.readLimit);
}

}  // namespace

util::Result<std::unique_ptr<WsClient>> wsClientDial(const std::string& url, const WsClientOptions& opts,
                                                     WsDeadline deadline) {
  auto pu = parseWsURL(url);
  if (!pu) return util::fail(pu.error());
  const WsURL& u = *pu;
  if (!u.tls) {
    auto c = std::make_unique<WsClientImpl<tcp::socket>>(u.hostPort, nullptr);
    configure(*c, opts);
    if (auto s = handshake(*c, u, deadline, false); !s) return util::fail(s.error());
    return std::unique_ptr<WsClient>(std::move(c));
  }
  // The context outlives the stream: it is owned beside it.
  struct TLSClient {
    ssl::context ctx{ssl::context::tls_client};
  };
  auto holder = std::make_shared<TLSClient>();
  beast::error_code ec;
  // Set before the stream is made, because OpenSSL copies the context's verify mode into each new
  // connection.
  holder->ctx.set_verify_mode(ssl::verify_peer, ec);
  holder->ctx.set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    holder->ctx.load_verify_file(opts.caFile, ec);
    if (ec) return util::fail("websocket: loading CA file: " + ec.message());
  }
  auto& ctx = holder->ctx;
  auto c = std::make_unique<WsClientImpl<beast::ssl_stream<tcp::socket>>>(u.hostPort, holder, ctx);
  auto& tlsStream = c->ws().next_layer();
  // A valid chain alone would accept a certificate issued for another host; this also matches its
  // names, or its IP addresses, against `u.host`.
  tlsStream.set_verify_callback(ssl::host_name_verification(u.host));
  // SNI carries DNS names only, so it is left out for an address such as `::1`.
  if (!isIPLiteral(u.host) && !SSL_set_tlsext_host_name(tlsStream.native_handle(), u.host.c_str()))
    return util::fail("websocket: dial " + u.hostPort + ": tls: cannot set server name");
  configure(*c, opts);
  if (auto s = handshake(*c, u, deadline, true); !s) return util::fail(s.error());
  return std::unique_ptr<WsClient>(std::move(c));
}

}  // namespace net
