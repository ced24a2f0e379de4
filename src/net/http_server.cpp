// The HTTP/1.1 server's listener: accepts on its home loop, spreads
// connections over the pool loops, enforces the deadlines of work that runs
// on workers, and stops. Plain connections are run here; TLS ones by the
// LAN listener (tls_server.cpp) on the same table and rules.
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "net/cloexec_socket.hpp"
#include "net/http_conn.hpp"
#include "util/strings.hpp"

namespace net {

namespace detail {

namespace {

// Answers a connection the server will not serve (over a cap) and closes it,
// without ever blocking the accepting loop on a slow peer.
void refuseConn(ServerState& st, tcp::socket& sock) {
  beast::error_code ec;
  if (!st.tls) {
    sock.non_blocking(true, ec);
    std::string out = simpleAnswer(503, "503 Service Unavailable: too many connections");
    asio::write(sock, asio::buffer(out), ec);
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

class ServerImpl : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<ServerState> st) : st_(std::move(st)) {}
  ~ServerImpl() override { stop(); }

  std::string addr() const override { return st_->addr; }

  void run() {
    st_->home->post([st = st_] {
      acceptNext(st);
      sweepLater(st);
    });
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
      st_->cv.notify_all();
    }
    // The acceptor and timers belong to the home loop: closed there.
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    auto closeAll = [st = st_, closed] {
      beast::error_code ec;
      st->acceptor->close(ec);
      st->sweep->cancel();
      st->retry->cancel();
      closed->set_value();
    };
    if (st_->home->inLoop()) closeAll();
    else {
      st_->home->post(closeAll);
      fut.wait_for(std::chrono::seconds(5));
    }
    std::unique_lock lk(st_->mu);
    // Requests parked for a worker hold their connections: let them go.
    auto parked = std::exchange(st_->parked, {});
    lk.unlock();
    parked.clear();
    lk.lock();
    for (auto& [id, c] : st_->conns)
      if (!c.hijacked && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    // Handlers that ignore their dead connection are left to finish on their
    // own (their work holds the shared state), bounded so stop returns.
    st_->cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (auto& [id, c] : st_->conns)
        if (!c.hijacked && !c.kept) return false;
      return true;
    });
  }

  util::Status wait() override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->stopping || st_->acceptDone; });
    if (!st_->acceptError.empty() && !st_->stopping) return util::fail(st_->acceptError);
    return {};
  }

  size_t liveConnections() const override {
    std::lock_guard lk(st_->mu);
    return st_->conns.size();
  }

 private:
  // Accepts what is pending (close-on-exec from the accept on, which Asio's
  // own accept cannot do), then waits for the listener to turn readable
  // again. The reactor reports readiness once per change, so the backlog is
  // taken until it is empty; a long one yields the home loop between
  // batches.
  static void acceptNext(const std::shared_ptr<ServerState>& st) {
    for (int batch = 0; batch < 64; ++batch) {
      int fd = acceptCloexec(st->acceptor->native_handle());
      if (fd < 0) {
        beast::error_code ec = lastSocketError();
        if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable(st);
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::interrupted)
          continue;
        return acceptFailed(st, ec);
      }
      Loop& target = st->pool->next();
      tcp::socket sock(target.impl().ioc());
      beast::error_code ec;
      sock.assign(st->acceptor->local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      admit(st, target, std::move(sock));
    }
    asio::post(st->home->impl().ioc(), [st] { acceptNext(st); });
  }

  static void waitReadable(const std::shared_ptr<ServerState>& st) {
    st->acceptor->async_wait(tcp::acceptor::wait_read, [st](const beast::error_code& ec) {
      if (ec) return acceptFailed(st, ec);
      acceptNext(st);
    });
  }

  static void acceptFailed(const std::shared_ptr<ServerState>& st, const beast::error_code& ec) {
    std::unique_lock lk(st->mu);
    if (st->stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      st->acceptDone = true;
      st->cv.notify_all();
      return;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Out of descriptors: let connections end rather than spin.
      lk.unlock();
      st->retry->expires_after(std::chrono::milliseconds(20));
      st->retry->async_wait([st](const beast::error_code& e) {
        if (!e) acceptNext(st);
      });
      return;
    }
    st->acceptError = ec.message();
    st->acceptDone = true;
    util::logf("http: accept loop ended by an error: %s", ec.message().c_str());
    st->cv.notify_all();
  }

  static void admit(const std::shared_ptr<ServerState>& st, Loop& loop, tcp::socket sock) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    std::string peer, remote;
    if (auto ep = sock.remote_endpoint(ec); !ec) {
      peer = peerKey(ep);
      remote = endpointText(ep);
    }
    uint64_t id = st->admit(sock.native_handle(), peer);
    if (id == 0) return refuseConn(*st, sock);
    st->starter(st, id, loop, std::move(sock), std::move(remote), std::move(peer));
  }

  // Shuts down connections whose body bytes or write progress did not come
  // in time.
  static void sweepLater(const std::shared_ptr<ServerState>& st) {
    st->sweep->expires_after(std::chrono::milliseconds(250));
    st->sweep->async_wait([st](const beast::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lk(st->mu);
        if (st->stopping) return;
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, c] : st->conns) {
          if (c.deadline && *c.deadline <= now && c.fd >= 0 && !c.hijacked) {
            ::shutdown(c.fd, SHUT_RDWR);
            c.deadline.reset();
          }
        }
      }
      sweepLater(st);
    });
  }

  std::shared_ptr<ServerState> st_;
  std::atomic<bool> stopped_{false};
};

util::Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return util::fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto p = util::parseInt(port);
  if (!p || *p < 0 || *p > 65535) return util::fail("listen tcp " + addr + ": invalid port");
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(*p));
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(*p));
  tcp::resolver res(ioc);
  auto r = res.resolve(host, port, ec);
  if (ec || r.empty()) return util::fail("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
  return r.begin()->endpoint();
}

}  // namespace

util::Result<std::unique_ptr<Server>> startServer(const std::string& addr, std::shared_ptr<ServerState> st) {
  if (st->opts.maxConnections == 0) st->opts.maxConnections = defaultMaxConnections();
  if (st->opts.maxPerPeer == 0) st->opts.maxPerPeer = 1;
  if (st->opts.maxQueuedPerPeer == 0) st->opts.maxQueuedPerPeer = 1;
  st->pool = st->opts.loops ? st->opts.loops : &LoopPool::shared();
  st->home = &st->pool->next();
  st->workers = st->opts.workers ? st->opts.workers : &WorkerPool::shared();
  auto& ioc = st->home->impl().ioc();
  st->acceptor = std::make_unique<tcp::acceptor>(ioc);
  st->sweep = std::make_unique<asio::steady_timer>(ioc);
  st->retry = std::make_unique<asio::steady_timer>(ioc);
  auto ep = resolveListen(ioc, addr);
  if (!ep) return util::fail(ep.error());
  beast::error_code ec;
  openCloexec(*st->acceptor, ep->protocol(), ec);
  if (!ec) st->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor->bind(*ep, ec);
  if (!ec) st->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::fail("listen tcp " + addr + ": " + ec.message());
  st->addr = endpointText(st->acceptor->local_endpoint(ec));
  auto s = std::make_unique<ServerImpl>(st);
  s->run();
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace detail

util::Result<std::unique_ptr<Server>> Server::start(const std::string& addr, Handler handler, ServerOptions opts) {
  auto st = std::make_shared<detail::ServerState>();
  st->handler = std::move(handler);
  st->opts = opts;
  st->starter = [](const std::shared_ptr<detail::ServerState>& s, uint64_t id, Loop& loop, detail::tcp::socket sock,
                   std::string remote, std::string peer) {
    detail::runConn<detail::tcp::socket>(s, id, loop, std::move(sock), std::move(remote), std::move(peer));
  };
  return detail::startServer(addr, std::move(st));
}

util::Status listenAndServe(const std::string& addr, Handler handler, ServerOptions opts) {
  auto s = Server::start(addr, std::move(handler), opts);
  if (!s) return util::fail(s.error());
  return (*s)->wait();
}

}  // namespace net
