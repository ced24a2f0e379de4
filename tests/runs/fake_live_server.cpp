/*
 * Serves WebSocket over TLS on a loopback port from one background thread, one connection at a
 * time. For each connection serveOne does the TLS handshake, notes the target of the upgrade
 * request, accepts the WebSocket, runs the script and then reads until the client is gone. That
 * thread and the test's thread share State, where a mutex guards what is recorded. The destructor
 * sets the stop flag, shuts the sockets down to wake the thread, and joins it before it closes the
 * acceptor.
 */
#include "fake_live_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

namespace fake_live {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::string caFile() { return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/tls/ca.pem"; }

struct Server::State {
  Script script;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> received;
  std::string target;
  int connections = 0;
  int activeFd = -1;
  int port = 0;
};

namespace {

using Stream = bws::stream<beast::ssl_stream<tcp::socket>>;

class ConnImpl final : public Conn {
 public:
  ConnImpl(Stream& ws, Server::State& st) : ws_(ws), st_(st) {}
  std::string read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // A failed read is not recorded, so the recorded list holds only messages that really arrived.
    if (ec) return "";
    std::string s = beast::buffers_to_string(buf.data());
    std::lock_guard lk(st_.mu);
    st_.received.push_back(s);
    return s;
  }
  void sendText(const std::string& s) override {
    beast::error_code ec;
    // The stream keeps its text or binary mode between writes, so each send sets its own.
    ws_.text(true);
    // The error is dropped: a client may leave once it has its answer, while the script is still
    // sending.
    ws_.write(asio::buffer(s), ec);
  }
  void sendBinary(const std::string& s) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(s), ec);
  }

 private:
  Stream& ws_;
  Server::State& st_;
};

void serveOne(Server::State& st, tcp::socket sock) {
  timeval tv{5, 0};  // no test waits longer on a silent client
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  {
    std::lock_guard lk(st.mu);
    st.activeFd = sock.native_handle();
    ++st.connections;
  }
  Stream ws(std::move(sock), st.ctx);
  beast::error_code ec;
  ws.next_layer().handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  // The upgrade request is read here, not by accept(), because its target has to be recorded.
  beast::http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  {
    std::lock_guard lk(st.mu);
    st.target = std::string(req.target());
  }
  ws.accept(req, ec);
  if (ec) return;
  ConnImpl c(ws, st);
  st.script(c);
  // Wait for the client's close (or its disappearance).
  for (;;) {
    // Keeping the connection open lets a test see a client that waits in vain; returning at once
    // would show it a closed connection instead.
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) break;
  }
  std::lock_guard lk(st.mu);
  st.activeFd = -1;
}

}  // namespace

Server::Server(Script script, bool trusted) : st_(std::make_shared<State>()) {
  st_->script = std::move(script);
  std::string dir = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/tls/";
  std::string name = trusted ? "server" : "unknown";
  st_->ctx.use_certificate_chain_file(dir + name + ".pem");
  st_->ctx.use_private_key_file(dir + name + ".key", ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back below for url().
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client can connect at once even if the
  // thread has not reached accept().
  st_->acceptor.listen();
  st_->port = st_->acceptor.local_endpoint().port();
  auto st = st_;
  st_->thread = std::thread([st] {
    while (!st->stopping) {
      beast::error_code ec;
      tcp::socket sock(st->ioc);
      st->acceptor.accept(sock, ec);
      if (ec || st->stopping) break;
      serveOne(*st, std::move(sock));
    }
  });
}

Server::~Server() {
  st_->stopping = true;
  {
    std::lock_guard lk(st_->mu);
    // Shut down, not closed: a read blocked on the socket returns, while the descriptor still
    // belongs to the thread's stream.
    if (st_->activeFd >= 0) ::shutdown(st_->activeFd, SHUT_RDWR);
  }
  ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
  if (st_->thread.joinable()) st_->thread.join();
  beast::error_code ec;
  st_->acceptor.close(ec);
}

std::string Server::url() const { return "wss://127.0.0.1:" + std::to_string(st_->port) + "/ws/live"; }

std::vector<std::string> Server::received() const {
  std::lock_guard lk(st_->mu);
  return st_->received;
}

std::string Server::target() const {
  std::lock_guard lk(st_->mu);
  return st_->target;
}

int Server::connections() const {
  std::lock_guard lk(st_->mu);
  return st_->connections;
}

}  // namespace fake_live
