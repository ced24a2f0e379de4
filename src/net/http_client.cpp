// Outgoing HTTP: the deadline-bound HTTP(S) client and the reverse proxy.
// Both talk to a server as a client, so they share this translation unit.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/cloexec_socket.hpp"
#include "net/deferred_conn.hpp"
#include "net/event_loop.hpp"
#include "net/hijack.hpp"
#include "net/http_client.hpp"
#include "net/loop_impl.hpp"
#include "net/resolve.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net/tls_stream.hpp"
#include "net/tunnel.hpp"
#include "net/url_parts.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using ParsedURL = UrlParts;

util::Result<ParsedURL> parseURL(const std::string& url) {
  auto u = splitURL(url, "http", "https");
  if (u) return *u;
  switch (u.error()) {
    case UrlError::Scheme: return util::fail("unsupported protocol scheme");
    case UrlError::Host: return util::fail("invalid host");
    case UrlError::NoHost: return util::fail("no host in request URL");
    case UrlError::Port: break;
  }
  return util::fail("invalid port");
}

bool isIPLiteral(const std::string& h) {
  beast::error_code ec;
  asio::ip::make_address(h, ec);
  return !ec;
}

// One request/response exchange over an established stream.
template <class Stream>
struct Exchange {
  Stream& s;
  bhttp::request<bhttp::string_body> req;
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  std::function<void(beast::error_code)> done;

  explicit Exchange(Stream& st) : s(st) {}
  void start() {
    bhttp::async_write(s, req, [this](beast::error_code ec, size_t) {
      if (ec) return done(ec);
      bhttp::async_read(s, buf, parser, [this](beast::error_code ec, size_t) { done(ec); });
    });
  }
};

std::string describe(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string m = ec.message();
    if (ec.value() != 0) {
      char buf[256];
      ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
      m = buf;
    }
    return "tls: " + m;
  }
  return ec.message();
}

// The transport of one request, not connected yet: a plain socket, or a TLS
// stream over one that verifies the peer's chain and host name and sends
// SNI. The TLS context outlives the stream that uses it.
struct ClientStream {
  ssl::context ctx{ssl::context::tls_client};
  std::optional<beast::ssl_stream<tcp::socket>> tls;
  std::optional<tcp::socket> plain;

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
};

util::Status openClientStream(asio::io_context& ioc, const ParsedURL& u, const std::string& caFile,
                              const std::string& where, ClientStream& cs) {
  if (!u.tls) {
    cs.plain.emplace(ioc);
    return {};
  }
  beast::error_code ec;
  cs.ctx.set_verify_mode(ssl::verify_peer, ec);
  cs.ctx.set_default_verify_paths(ec);
  if (!caFile.empty()) {
    cs.ctx.load_verify_file(caFile, ec);
    if (ec) return util::fail(where + ": loading CA file: " + ec.message());
  }
  cs.tls.emplace(ioc, cs.ctx);
  cs.tls->set_verify_callback(ssl::host_name_verification(u.host));
  if (!isIPLiteral(u.host) && !SSL_set_tlsext_host_name(cs.tls->native_handle(), u.host.c_str()))
    return util::fail(where + ": tls: cannot set server name");
  return {};
}

// The request line and the headers every request carries.
template <class Body>
void setRequestHead(bhttp::request<Body>& req, const ClientRequest& cr, const ParsedURL& u) {
  req.method_string(cr.method);
  req.target(u.target);
  req.version(11);
  for (auto& [k, v] : cr.headers.all()) req.insert(k, v);
  req.set(bhttp::field::host, u.hostPort);
  req.set(bhttp::field::connection, "close");
  if (!cr.headers.has("User-Agent")) req.set(bhttp::field::user_agent, "agent-http-client/1");
}

}  // namespace

std::string redactURL(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return "";
  return std::string(u->tls ? "https://" : "http://") + u->hostPort;
}

util::Result<ClientResponse> httpDo(const ClientRequest& cr) {
  auto pu = parseURL(cr.url);
  if (!pu) return util::fail(cr.method + " " + redactURL(cr.url) + ": " + pu.error());
  const ParsedURL& u = *pu;
  const std::string where = cr.method + " " + redactURL(cr.url);

  asio::io_context ioc;
  ClientStream cs;
  if (auto st = openClientStream(ioc, u, cr.caFile, where, cs); !st) return util::fail(st.error());
  tcp::socket& lowest = cs.lowest();

  bhttp::request<bhttp::string_body> req;
  setRequestHead(req, cr, u);
  req.body() = cr.body;
  if (!cr.body.empty() || cr.method == "POST" || cr.method == "PUT" || cr.method == "PATCH") req.prepare_payload();

  beast::error_code result = asio::error::timed_out;
  bool finished = false;
  auto finish = [&](beast::error_code ec) {
    result = ec;
    finished = true;
  };
  std::optional<Exchange<tcp::socket>> exPlain;
  std::optional<Exchange<beast::ssl_stream<tcp::socket>>> exTLS;
  auto startExchange = [&] {
    if (u.tls) {
      exTLS.emplace(*cs.tls);
      exTLS->req = req;
      exTLS->parser.body_limit(cr.maxBody);
      exTLS->done = finish;
      exTLS->start();
    } else {
      exPlain.emplace(*cs.plain);
      exPlain->req = req;
      exPlain->parser.body_limit(cr.maxBody);
      exPlain->done = finish;
      exPlain->start();
    }
  };

  tcp::resolver resolver(ioc);
  resolveThen(resolver, u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
    if (ec) return finish(ec);
    detail::asyncConnectCloexec(lowest, eps, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(ec);
      if (!u.tls) return startExchange();
      cs.tls->async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return finish(ec);
        startExchange();
      });
    });
  });
  ioc.run_for(cr.timeout);
  if (!finished) {
    // Deadline: close the socket so the pending operations end, then let
    // them complete before their state goes away.
    resolver.cancel();
    beast::error_code ec;
    lowest.close(ec);
    ioc.restart();
    ioc.run();
    return util::fail(where + ": deadline exceeded (" + std::to_string(cr.timeout.count()) + " ms)");
  }
  bool parsed = u.tls ? exTLS && exTLS->parser.is_done() : exPlain && exPlain->parser.is_done();
  // A TLS peer that closes without close_notify after a complete message
  // has still delivered it.
  if (result == ssl::error::stream_truncated && parsed) result = {};
  if (result && result != bhttp::error::end_of_stream) {
    if (result == bhttp::error::body_limit) return util::fail(where + ": response body too large");
    return util::fail(where + ": " + describe(result));
  }
  auto& res = u.tls ? exTLS->parser.get() : exPlain->parser.get();
  ClientResponse out;
  out.status = res.result_int();
  for (auto& f : res) out.headers.add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  if (u.tls) {
    beast::error_code ec;
    lowest.close(ec);
  }
  return out;
}

util::Result<ClientResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  ClientRequest r;
  r.url = url;
  r.timeout = timeout;
  return httpDo(r);
}

util::Result<ClientResponse> httpPost(const std::string& url, std::string contentType, std::string body,
                                      std::chrono::milliseconds timeout) {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  r.timeout = timeout;
  return httpDo(r);
}

namespace {

// Runs one asynchronous step on `ioc` for at most `limit`. On overrun the
// socket is closed so the pending operation ends, and its handler runs
// before this returns (nothing it refers to may go away earlier).
beast::error_code runStep(asio::io_context& ioc, tcp::socket& lowest, std::chrono::milliseconds limit,
                          const std::function<void(std::function<void(beast::error_code)>)>& start, bool& timedOut) {
  beast::error_code result;
  bool finished = false;
  timedOut = false;
  ioc.restart();
  start([&](beast::error_code ec) {
    result = ec;
    finished = true;
  });
  ioc.run_for(limit);
  if (!finished) {
    timedOut = true;
    beast::error_code ec;
    lowest.close(ec);
    ioc.restart();
    ioc.run();
    return asio::error::timed_out;
  }
  return result;
}

// The wait for the next step: `idle`, or what is left before the deadline
// when that is less (at least 1 ms, so an overrun still runs the step's end).
std::chrono::milliseconds stepLimit(std::chrono::milliseconds idle, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 1) left = std::chrono::milliseconds(1);
  return std::min(idle, left);
}

template <class Stream>
util::Status streamExchange(asio::io_context& ioc, Stream& s, tcp::socket& lowest, bool tls,
                            bhttp::request<bhttp::empty_body>& req, const std::string& where,
                            std::chrono::milliseconds idle, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool(const StreamHead&)>& onHead,
                            const std::function<bool(std::string_view)>& onData) {
  bool timedOut = false;
  auto limit = [&] { return stepLimit(idle, deadline); };
  auto failTimed = [&] {
    if (std::chrono::steady_clock::now() >= deadline) return util::fail(where + ": deadline exceeded");
    return util::fail(where + ": no data for " + std::to_string(idle.count() / 1000) + " s");
  };
  auto ec = runStep(
      ioc, lowest, limit(),
      [&](auto done) { bhttp::async_write(s, req, [done](beast::error_code e, size_t) { done(e); }); }, timedOut);
  if (timedOut) return failTimed();
  if (ec) return util::fail(where + ": " + describe(ec));

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  ec = runStep(
      ioc, lowest, limit(),
      [&](auto done) { bhttp::async_read_header(s, buf, parser, [done](beast::error_code e, size_t) { done(e); }); },
      timedOut);
  if (timedOut) return failTimed();
  if (ec) return util::fail(where + ": " + describe(ec));
  StreamHead head;
  auto& res = parser.get();
  head.status = res.result_int();
  for (auto& f : res) head.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (auto n = parser.content_length()) head.contentLength = static_cast<int64_t>(*n);
  if (!onHead(head)) return {};
  std::vector<char> chunk(256 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    ec = runStep(
        ioc, lowest, limit(),
        [&](auto done) { bhttp::async_read_some(s, buf, parser, [done](beast::error_code e, size_t) { done(e); }); },
        timedOut);
    size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && !onData(std::string_view(chunk.data(), got))) return {};
    if (timedOut) return failTimed();
    if (ec == bhttp::error::need_buffer) ec = {};
    // A TLS peer that closes without close_notify after the whole body has
    // still delivered it.
    if (tls && ec == ssl::error::stream_truncated && parser.is_done()) ec = {};
    if (ec) return util::fail(where + ": " + describe(ec));
  }
  return {};
}

}  // namespace

util::Status httpStream(const ClientRequest& cr, std::chrono::milliseconds idle,
                        const std::function<bool(const StreamHead&)>& onHead,
                        const std::function<bool(std::string_view)>& onData) {
  auto pu = parseURL(cr.url);
  if (!pu) return util::fail(cr.method + " " + redactURL(cr.url) + ": " + pu.error());
  const ParsedURL& u = *pu;
  const std::string where = cr.method + " " + redactURL(cr.url);
  const auto deadline = std::chrono::steady_clock::now() + cr.timeout;

  asio::io_context ioc;
  ClientStream cs;
  if (auto st = openClientStream(ioc, u, cr.caFile, where, cs); !st) return util::fail(st.error());
  tcp::socket& lowest = cs.lowest();

  bhttp::request<bhttp::empty_body> req;
  setRequestHead(req, cr, u);

  auto limit = [&] { return stepLimit(idle, deadline); };
  bool timedOut = false;
  tcp::resolver resolver(ioc);
  auto ec = runStep(
      ioc, lowest, limit(),
      [&](auto done) {
        resolveThen(resolver, u.host, u.port, [&, done](beast::error_code e, tcp::resolver::results_type eps) {
          if (e) return done(e);
          detail::asyncConnectCloexec(lowest, eps, [done](beast::error_code e2, const tcp::endpoint&) { done(e2); });
        });
      },
      timedOut);
  if (timedOut) {
    resolver.cancel();
    return util::fail(where + ": connect timed out");
  }
  if (ec) return util::fail(where + ": " + describe(ec));
  if (u.tls) {
    ec = runStep(
        ioc, lowest, limit(),
        [&](auto done) { cs.tls->async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); }); },
        timedOut);
    if (timedOut) return util::fail(where + ": tls handshake timed out");
    if (ec) return util::fail(where + ": " + describe(ec));
    auto st = streamExchange(ioc, *cs.tls, lowest, true, req, where, idle, deadline, onHead, onData);
    beast::error_code ignored;
    lowest.close(ignored);
    return st;
  }
  return streamExchange(ioc, *cs.plain, lowest, false, req, where, idle, deadline, onHead, onData);
}

// ---------------------------------------------------------------------------
// Reverse proxy

namespace {

bool isHopHeader(std::string_view name, const std::vector<std::string>& connectionTokens) {
  static const char* hop[] = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (auto* h : hop)
    if (util::equalFold(name, h)) return true;
  for (auto& t : connectionTokens)
    if (util::equalFold(name, t)) return true;
  return false;
}

std::vector<std::string> connectionTokens(const Headers& h) {
  std::vector<std::string> out;
  for (auto& v : h.values("Connection"))
    for (auto& t : util::split(v, ",")) {
      auto s = std::string(util::trimSpace(t));
      if (!s.empty()) out.push_back(s);
    }
  return out;
}

// The body length a request declares, as one decimal number ("" for
// none): a list of equal values ("5, 5", the field sent twice) or leading
// zeros are one length. Null when the values differ or are not lengths.
std::optional<std::string> oneContentLength(const Headers& h) {
  std::optional<int64_t> n;
  for (auto& v : h.values("Content-Length"))
    for (auto& t : util::split(v, ",")) {
      auto s = util::trimSpace(t);
      auto x = s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) ? std::nullopt : util::parseInt(s);
      if (!x || (n && *n != *x)) return std::nullopt;
      n = x;
    }
  return n ? std::to_string(*n) : std::string();
}

std::string clientIP(const std::string& remoteAddr) {
  if (remoteAddr.starts_with("[")) {
    auto close = remoteAddr.find(']');
    return close == std::string::npos ? remoteAddr : remoteAddr.substr(1, close - 1);
  }
  auto colon = remoteAddr.rfind(':');
  return colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

// A proxied body larger than this is pumped from the loop (see below).
constexpr uint64_t kProxyPumpFrom = 256 * 1024;

// A proxied response body pumped from the backend to a client stream on the
// stream's loop, paced by what the client takes. However it ends, the
// stream ends with it: finished when the body came whole, cut (so the
// client sees the failure) when it broke off, when the backend framed it
// wrong, or when the pump goes away unfinished for any other reason.
class StreamPump : public std::enable_shared_from_this<StreamPump> {
 public:
  static constexpr size_t kHigh = 256 * 1024;  // queued for the client before reading pauses
  static constexpr size_t kRead = 64 * 1024;   // one read from the backend
  // Framing the backend sends without data (chunk extensions, a trailer)
  // that the parser must hold whole: past this it is a broken answer, not
  // a growing buffer (a trailer field this large would not even fit the
  // parser's table, which throws rather than fail).
  static constexpr size_t kMaxFraming = 64 * 1024;
  StreamPump(tcp::socket sock, beast::flat_buffer buf,
             std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser, std::shared_ptr<ResponseStream> out)
      : sock_(std::move(sock)), buf_(std::move(buf)), parser_(std::move(parser)), out_(std::move(out)) {}
  ~StreamPump() {
    if (!ended_) out_->abort();
  }

  // The stream's loop.
  void start() {
    parser_->eager(true);
    std::weak_ptr<StreamPump> weak = shared_from_this();
    out_->onClosed([weak] {
      if (auto self = weak.lock()) self->closeBackend();
    });
    step();
  }

 private:
  void closeBackend() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  void end(bool whole) {
    if (std::exchange(ended_, true)) return;
    closeBackend();
    if (whole) out_->finish();
    else out_->abort();
  }

  // Passes on what the buffer holds, then reads more.
  void step() {
    for (;;) {
      if (parser_->is_done()) return end(true);
      if (buf_.size() == 0) return read();
      parser_->get().body().data = chunk_.data();
      parser_->get().body().size = chunk_.size();
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;  // a field too large for the parser's table
      }
      buf_.consume(used);
      size_t got = chunk_.size() - parser_->get().body().size;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (got > 0 && !out_->send(std::string(chunk_.data(), got))) {
        ended_ = true;  // the stream is over already (the client left)
        return closeBackend();
      }
      // A body the backend cut short or framed wrong is never passed on as
      // a whole one.
      if (ec) return end(false);
      if (got == 0 && used == 0) {
        if (buf_.size() >= kMaxFraming) return end(false);
        return read();  // a piece of framing not complete yet
      }
      if (out_->queuedBytes() > kHigh) return out_->whenBelow(kHigh / 4, [self = shared_from_this()] { self->step(); });
    }
  }

  void read() {
    if (!sock_.is_open()) return end(false);
    sock_.async_read_some(buf_.prepare(kRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec == asio::error::eof && n == 0) {
        // A body without a declared length runs until the close; any other
        // is cut short by it.
        beast::error_code e;
        self->parser_->put_eof(e);
        return self->end(!e && self->parser_->is_done());
      }
      if (ec && n == 0) return self->end(false);
      self->step();
    });
  }

  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<ResponseStream> out_;
  std::array<char, 32 * 1024> chunk_{};
  bool ended_ = false;
};

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;

// The backend answer's header fields a client gets: without the hop-by-hop
// ones (and those its Connection field names). An answer that never has a
// body (1xx, 204) declares no length either: a client that believed one
// would read the next answer on its connection as the body.
std::vector<std::pair<std::string, std::string>> relayedFields(const AnswerParser& parser) {
  auto& res = parser.get();
  std::vector<std::string> resConn;
  for (auto& t : util::split(std::string(res[bhttp::field::connection]), ","))
    resConn.push_back(std::string(util::trimSpace(t)));
  const int status = res.result_int();
  const bool lengthless = status / 100 == 1 || status == 204;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : res) {
    std::string name(f.name_string());
    if (isHopHeader(name, resConn) || (lengthless && util::equalFold(name, "Content-Length"))) continue;
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  return out;
}

// An answer goes on as a stream (not held whole) when it is an event
// stream, has no declared length, or is large (a download).
bool relayAsStream(const AnswerParser& parser) {
  auto& res = parser.get();
  bool known = res.has_content_length();
  bool eventStream = util::containsFold(std::string(res[bhttp::field::content_type]), "text/event-stream");
  return !known || eventStream || parser.content_length().value_or(0) > kProxyPumpFrom;
}

// Gives a connected descriptor to `s` (closed here on failure).
bool adoptFd(tcp::socket& s, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return false;
  }
  beast::error_code ec;
  s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

// Joins the client to the backend that switched protocols: `toClient`
// (its answer and what followed) first, then raw bytes both ways, on a
// pool loop, until either side ends. The client's connection stays counted
// by the server (its caps) meanwhile.
void tunnel(ResponseWriter& w, tcp::socket& sock, std::string toClient) {
  beast::error_code ec;
  auto* hh = static_cast<detail::HijackHandle*>(w.hijackHandle());
  std::string leftover;
  Loop* loop = nullptr;
  int client = -1;
  detail::TlsStream* tls = nullptr;
  if (hh && hh->tls()) tls = hh->takeTls(leftover, loop);
  else if (hh) client = hh->take(leftover);
  if (client < 0 && !tls) {
    util::logf("http: proxy error: cannot take over the connection for an upgrade");
    w.writeHeader(502);
    return;
  }
  auto release = hh->keepCounted();
  int backend = sock.release(ec);
  std::unique_ptr<detail::TlsStream> tlsOwned(tls);
  if (ec) {
    if (client >= 0) ::close(client);
    release();
    return;
  }
  // A TLS stream stays on its loop; a plain socket goes to any.
  if (!loop) loop = &LoopPool::shared().next();
  auto& ioc = loop->impl().ioc();
  tcp::socket b(ioc);
  if (!adoptFd(b, backend)) {
    if (client >= 0) ::close(client);
    release();
    return;
  }
  if (tlsOwned) {
    std::make_shared<detail::Tunnel<detail::TlsStream>>(std::move(*tlsOwned), std::move(b), std::move(release))
        ->start(std::move(leftover), std::move(toClient));
    return;
  }
  tcp::socket a(ioc);
  if (!adoptFd(a, client)) {
    release();
    return;
  }
  std::make_shared<detail::Tunnel<tcp::socket>>(std::move(a), std::move(b), std::move(release))
      ->start(std::move(leftover), std::move(toClient));
}

// The backend's 101 as the client gets it, and what the backend sent after it.
std::string switchedHead(const AnswerParser& parser, const beast::flat_buffer& buf) {
  auto& res = parser.get();
  std::string out = "HTTP/1.1 101 " + std::string(res.reason()) + "\r\n";
  for (auto& f : res) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  return out + "\r\n" + beast::buffers_to_string(buf.data());
}

// The backend a proxy relays to: "host:port" for messages, its parts to
// dial, and the time a dial may take.
struct BackendAddr {
  std::string addr, host, port;
  std::chrono::milliseconds connectTimeout;
};

// How a request goes on once its head has gone to the backend.
struct RelayPlan {
  bool upgrade = false;  // tunnelled once the backend answers 101
  bool body = false;     // the client's body follows, read as the backend takes it
  bool expect = false;   // ... only once the backend answered 100 Continue
  bool chunked = false;  // ... framed in chunks again
};

// A request passed on to the backend and its answer passed back, on the
// client connection's loop: no worker waits on either peer. The head goes
// first; the client's body follows at the pace both take it (after the
// backend's 100 Continue when the client waits for one, which it then
// gets), and stops when the backend answers first (a refusal: the
// connection closes after it). A host that answers late (a slot to wait
// for, a deferred list) holds no worker either. The client's end ends the
// wait and closes the backend connection. A small answer is read whole
// and sent as one (the client's connection may carry more requests); a
// stream or a large body goes on as the client takes it; an upgrade the
// backend agreed to becomes a tunnel, and any other answer to one is the
// connection's last.
class AnswerRelay : public std::enable_shared_from_this<AnswerRelay> {
 public:
  static constexpr size_t kPiece = 64 * 1024;  // of the client's body, passed on at once
  AnswerRelay(std::shared_ptr<DeferredReply> later, std::shared_ptr<const BackendAddr> backend, bool head,
              Headers preset, std::function<void(ResponseWriter&)> unreachable, RelayPlan plan, std::string requestHead)
      : later_(std::move(later)),
        sock_(later_->loop().impl().ioc()),
        resolver_(later_->loop().impl().ioc()),
        timer_(later_->loop().impl().ioc()),
        head_(head),
        preset_(std::move(preset)),
        backend_(std::move(backend)),
        unreachable_(std::move(unreachable)),
        plan_(plan),
        requestHead_(std::move(requestHead)),
        pumping_(plan.body && !plan.expect),
        bodyOver_(!plan.body) {}

  // The connection's loop: the backend is dialled (under its deadline),
  // then sent the request's head.
  void start() {
    std::weak_ptr<AnswerRelay> weak = shared_from_this();
    later_->onEnded([weak] {
      if (auto self = weak.lock())
        asio::post(self->sock_.get_executor(), [self] {
          self->clientGone_ = true;
          // With a reset: a backend takes a plain close for a client that
          // only stopped sending, and would still answer.
          beast::error_code ec;
          self->sock_.set_option(asio::socket_base::linger(true, 0), ec);
          self->stopDialling();
          self->sock_.close(ec);
        });
    });
    timer_.expires_after(backend_->connectTimeout);
    timer_.async_wait([weak](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->dialLate_ = true;
      self->stopDialling();
    });
    resolveThen(resolver_, backend_->host, backend_->port,
                [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type eps) {
                  if (ec) return self->noConnection(ec);
                  detail::asyncConnectCloexec(self->sock_, eps, [self](beast::error_code ec, const tcp::endpoint&) {
                    if (ec) return self->noConnection(ec);
                    self->timer_.cancel();
                    self->sock_.set_option(tcp::no_delay(true), ec);
                    self->sendHead();
                  });
                });
  }

  // The connection's loop, once the handler returned: the client's body.
  void takeFeed(std::shared_ptr<detail::BodyFeed> feed) {
    feed_ = std::move(feed);
    if (bodyOver_ && plan_.body) return feed_->stop();
    if (started_ && pumping_) pump();
  }

 private:
  void stopDialling() {
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ec;
    sock_.close(ec);
  }

  // The backend could not be reached: the client hears so, and its body
  // goes nowhere.
  void noConnection(beast::error_code ec) {
    timer_.cancel();
    if (!clientGone_)
      util::logf("http: proxy error: dial tcp %s: %s", backend_->addr.c_str(),
                 dialLate_ ? "i/o timeout" : ("connect: " + ec.message()).c_str());
    endBody();
    later_->complete(unreachable_);
  }

  void sendHead() {
    buf_.reserve(64 * 1024);
    auto out = std::make_shared<std::string>(std::move(requestHead_));
    asio::async_write(sock_, asio::buffer(*out), [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->started_ = true;
      if (ec) {
        // The backend may still have answered; only when it did not is
        // it a 502.
        self->writeError_ = ec;
        self->endBody();
      } else if (self->pumping_ && self->feed_) {
        self->pump();
      }
      self->readHead();
    });
  }

  void readHead() {
    parser_ = std::make_unique<AnswerParser>();
    parser_->body_limit(boost::none);
    if (head_) parser_->skip(true);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  // The backend answered (or failed): no more of the client's body goes to
  // it, and the client's connection closes after the answer.
  void endBody() {
    if (bodyOver_) return;
    bodyOver_ = true;
    if (feed_) feed_->stop();
    // A write the backend no longer takes ends.
    beast::error_code ig;
    if (writing_) sock_.shutdown(tcp::socket::shutdown_send, ig);
  }

  void pump() {
    if (bodyOver_ || pumpBusy_) return;
    pumpBusy_ = true;
    feed_->next(kPiece, [self = shared_from_this()](detail::BodyPiece p) { self->onPiece(std::move(p)); });
  }

  void onPiece(detail::BodyPiece p) {
    pumpBusy_ = false;
    if (bodyOver_) return;
    if (!p.error.empty()) {
      // The client's body broke off: the backend must not take what came
      // as the whole of it, so its connection is cut.
      bodyOver_ = true;
      later_->complete([why = p.error](ResponseWriter& w) { httpError(w, "request body: " + why, 400); });
      beast::error_code ig;
      sock_.close(ig);
      return;
    }
    std::string out;
    if (!plan_.chunked) out = std::move(p.bytes);
    else if (!p.bytes.empty()) out = util::sprintf("%zx\r\n", p.bytes.size()) + p.bytes + "\r\n";
    if (p.end) {
      bodyOver_ = true;
      if (plan_.chunked) out += "0\r\n\r\n";
    }
    if (out.empty()) return p.end ? void() : pump();
    writing_ = true;
    auto data = std::make_shared<std::string>(std::move(out));
    asio::async_write(sock_, asio::buffer(*data),
                      [self = shared_from_this(), data, end = p.end](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) {
                          // The backend stopped taking the body; its answer (a
                          // refusal) may still come.
                          self->writeError_ = ec;
                          return self->endBody();
                        }
                        if (!end) self->pump();
                      });
  }

  void onHead(beast::error_code ec) {
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        if (writeError_)
          util::logf("http: proxy error: writing to %s: %s", backend_->addr.c_str(), writeError_.message().c_str());
        else
          util::logf("http: proxy error: reading response from %s: %s", backend_->addr.c_str(), ec.message().c_str());
      }
      endBody();
      later_->complete(unreachable_);
      return;
    }
    status_ = parser_->get().result_int();
    if (status_ >= 100 && status_ < 200 && !(status_ == 101 && plan_.upgrade)) {
      // An interim answer; a 100 Continue lets the client's body come.
      if (status_ == 100 && plan_.body && !pumping_) {
        pumping_ = true;
        if (feed_) pump();
      }
      return readHead();
    }
    endBody();
    if (status_ == 101) return switchProtocols();
    fields_ = relayedFields(*parser_);
    if (!parser_->is_done() && relayAsStream(*parser_)) {
      auto out = later_->completeStream([this](ResponseWriter& w) { fillHead(w); });
      if (!out) return;
      std::make_shared<StreamPump>(std::move(sock_), std::move(buf_), std::move(parser_), out)->start();
      return;
    }
    readBody();
  }

  // The backend agreed to the upgrade: the client's connection becomes a
  // tunnel to it, its 101 first.
  void switchProtocols() {
    auto* dc = dynamic_cast<detail::DeferredConn*>(later_.get());
    if (!dc) {
      later_->complete(unreachable_);
      return;
    }
    dc->completeTakeover([self = shared_from_this(), toClient = switchedHead(*parser_, buf_)](ResponseWriter& w) {
      tunnel(w, self->sock_, toClient);
    });
  }

  void fillHead(ResponseWriter& w) {
    for (auto& [k, v] : preset_.all()) w.header().add(k, v);
    for (auto& [k, v] : fields_) w.header().add(k, v);
    w.writeHeader(status_);
  }

  // A body of a known, small length: read whole, then answered as one.
  void readBody() {
    if (parser_->is_done()) return answer(true);
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = self->chunk_.size() - self->parser_->get().body().size;
      self->body_.append(self->chunk_.data(), got);
      if (!ec) return self->readBody();
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
        util::logf("http: proxy error: reading body from %s: %s", self->backend_->addr.c_str(), ec.message().c_str());
      self->answer(false);
    });
  }

  // `whole`: a body cut short goes out as far as it came, and the
  // connection closes after it (its length no longer holds).
  void answer(bool whole) {
    beast::error_code ec;
    sock_.close(ec);
    later_->complete([this, whole](ResponseWriter& w) {
      if (!whole) w.header().set("Connection", "close");
      fillHead(w);
      if (!body_.empty()) w.write(body_);
    });
  }

  std::shared_ptr<DeferredReply> later_;
  tcp::socket sock_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;  // the dial's deadline
  bool head_;
  Headers preset_;
  std::shared_ptr<const BackendAddr> backend_;
  std::function<void(ResponseWriter&)> unreachable_;
  RelayPlan plan_;
  std::string requestHead_;
  beast::flat_buffer buf_;
  std::unique_ptr<AnswerParser> parser_;
  std::vector<std::pair<std::string, std::string>> fields_;
  int status_ = 0;
  std::string body_;
  std::array<char, 32 * 1024> chunk_{};
  // The client's body: its feed, whether it may go to the backend yet, and
  // whether it is over (all sent, refused, or broken off).
  std::shared_ptr<detail::BodyFeed> feed_;
  bool pumping_, bodyOver_;
  bool started_ = false, pumpBusy_ = false, writing_ = false;
  bool clientGone_ = false, dialLate_ = false;
  beast::error_code writeError_;
};

class Proxy {
 public:
  Proxy(std::string backend, ReverseProxyOptions opts) : opts_(opts) {
    auto b = std::make_shared<BackendAddr>();
    b->addr = std::move(backend);
    auto colon = b->addr.rfind(':');
    b->host = colon == std::string::npos ? b->addr : b->addr.substr(0, colon);
    b->port = colon == std::string::npos ? "80" : b->addr.substr(colon + 1);
    if (b->host.size() >= 2 && b->host.front() == '[') b->host = b->host.substr(1, b->host.size() - 2);
    if (b->host.empty()) b->host = "127.0.0.1";
    b->connectTimeout = opts_.connectTimeout;
    backend_ = std::move(b);
  }

  void serve(ResponseWriter& w, Request& r) const {
    // The backend is told the body's length in one plain form, never a list
    // that a server of another make might read differently.
    auto length = oneContentLength(r.headers);
    if (!length) return httpError(w, "400 Bad Request: invalid Content-Length", 400);
    auto conn = connectionTokens(r.headers);
    bool hasBody = r.body && (r.headers.has("Content-Length") || r.headers.has("Transfer-Encoding"));
    RelayPlan plan;
    // An upgrade carries no body; a request with one is forwarded as a plain
    // request (its Upgrade header is hop-by-hop and stays here).
    for (auto& t : conn)
      if (util::equalFold(t, "upgrade")) plan.upgrade = r.headers.has("Upgrade") && !hasBody;

    std::string head = r.method + " " +
                       (r.target.starts_with("/")
                            ? r.target
                            : (r.rawPath.empty() ? "/" : r.rawPath) + (r.rawQuery.empty() ? "" : "?" + r.rawQuery)) +
                       " HTTP/1.1\r\n";
    head += "Host: " + (r.host.empty() ? backend_->addr : r.host) + "\r\n";
    std::string xff;
    for (auto& [k, v] : r.headers.all()) {
      if (util::equalFold(k, "Host") || util::equalFold(k, "Content-Length") || util::equalFold(k, "Expect") ||
          util::equalFold(k, kForwardedPeerHeader))
        continue;
      if (util::equalFold(k, "X-Forwarded-For")) {
        xff += (xff.empty() ? "" : ", ") + v;
        continue;
      }
      if (isHopHeader(k, conn)) continue;
      head += k + ": " + v + "\r\n";
    }
    std::string ip = clientIP(r.remoteAddr);
    xff = xff.empty() ? ip : xff + ", " + ip;
    head += "X-Forwarded-For: " + xff + "\r\n";
    if (opts_.forwardSecret) {
      // Without the backend's secret a client from elsewhere is named all
      // the same, unproven: the backend refuses it rather than take it for
      // one of its own machine.
      std::string secret = opts_.forwardSecret();
      if (secret.empty() && !detail::loopbackAddress(detail::addressOf(r.remoteAddr))) secret = "-";
      if (!secret.empty()) head += std::string(kForwardedPeerHeader) + ": " + secret + " " + r.remoteAddr + "\r\n";
    }
    if (plan.upgrade) {
      head += "Connection: Upgrade\r\nUpgrade: " + r.headers.get("Upgrade") + "\r\n\r\n";
    } else {
      head += "Connection: close\r\n";
      std::string len = *length;
      plan.body = hasBody;
      plan.chunked = hasBody && len.empty();
      if (hasBody && !plan.chunked) head += "Content-Length: " + len + "\r\n";
      if (plan.chunked) head += "Transfer-Encoding: chunked\r\n";
      // A client that waits for 100 Continue gets it only once the backend,
      // which judges the request, said it: asked the same way here, and
      // refused without the body when the backend answers first.
      plan.expect = hasBody && util::equalFold(r.headers.get("Expect"), "100-continue");
      if (plan.expect) head += "Expect: 100-continue\r\n";
      head += "\r\n";
    }
    // What the relay answers when no answer comes (it may outlive this
    // proxy).
    auto noAnswer = [text = opts_.unreachableText](ResponseWriter& u) {
      if (text.empty()) u.writeHeader(502);
      else httpError(u, text, 502);
    };
    // From here on the request goes on from the client connection's loop,
    // its dial included, holding no worker.
    auto later = w.deferReply();
    auto* dc = dynamic_cast<detail::DeferredConn*>(later.get());
    if (!dc) {
      util::logf("http: proxy error: %s: the connection cannot be answered later", backend_->addr.c_str());
      if (later) later->complete(noAnswer);
      else noAnswer(w);
      return;
    }
    Headers preset = w.header();
    // Any answer but a switch to the upgrade is the connection's last.
    if (plan.upgrade) preset.set("Connection", "close");
    auto relay = std::make_shared<AnswerRelay>(later, backend_, r.method == "HEAD", std::move(preset), noAnswer, plan,
                                               std::move(head));
    if (plan.body) dc->relayBody([relay](std::shared_ptr<detail::BodyFeed> feed) { relay->takeFeed(std::move(feed)); });
    later->loop().post([relay] { relay->start(); });
  }

 private:
  std::shared_ptr<const BackendAddr> backend_;
  ReverseProxyOptions opts_;
};

}  // namespace

Handler reverseProxy(std::string backendAddr, ReverseProxyOptions opts) {
  auto p = std::make_shared<Proxy>(std::move(backendAddr), opts);
  return [p](ResponseWriter& w, Request& r) { p->serve(w, r); };
}

}  // namespace net
