#include "net/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "util/log.hpp"
#include "util/strings.hpp"

namespace net {
namespace {

std::string sslError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string sockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

util::Result<int> listenOn(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return util::fail("listen " + addr + ": missing port");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  auto p = util::parseInt(port);
  if (!p || *p < 0 || *p > 65535) return util::fail("listen " + addr + ": invalid port");
  sockaddr_storage ss{};
  socklen_t len;
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons((uint16_t)*p);
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons((uint16_t)*p);
    len = sizeof *a6;
  } else {
    return util::fail("listen " + addr + ": invalid address");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("listen " + addr + ": " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return util::fail("listen tcp " + addr + ": " + e);
  }
  return fd;
}

// Relayed connections: the relay's own loopback address -> the client's.
struct PeerMap {
  std::mutex mu;
  std::map<std::string, std::string> peers;
  std::map<std::string, size_t> clients;  // client "ip:port" -> relays carrying it
  std::string lookup(const std::string& local) {
    std::lock_guard lk(mu);
    auto it = peers.find(local);
    return it == peers.end() ? "" : it->second;
  }
  bool isClient(const std::string& addr) {
    std::lock_guard lk(mu);
    return clients.count(addr) > 0;
  }
  void add(const std::string& local, const std::string& client) {
    std::lock_guard lk(mu);
    peers[local] = client;
    ++clients[client];
  }
  void remove(const std::string& local) {
    std::lock_guard lk(mu);
    auto it = peers.find(local);
    if (it == peers.end()) return;
    auto c = clients.find(it->second);
    if (c != clients.end() && --c->second == 0) clients.erase(c);
    peers.erase(it);
  }
};

// The address part of "ip:port" / "[v6]:port".
std::string hostOf(const std::string& addr) {
  if (addr.starts_with("[")) return addr.substr(1, addr.find(']') - 1);
  return addr.substr(0, addr.rfind(':'));
}

// Relays (each a thread) at once when the options set no total.
constexpr size_t kRelayCap = 512;

class TlsServer : public Server {
 public:
  ~TlsServer() override { stop(); }

  util::Status init(const std::string& addr, const std::string& certPEM, const std::string& keyPEM, Handler handler,
                    TlsServerOptions opts) {
    opts_ = opts;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) return util::fail("tls: " + sslError());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* cb = BIO_new_mem_buf(certPEM.data(), (int)certPEM.size());
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), (int)keyPEM.size());
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
              SSL_CTX_check_private_key(ctx_) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) return util::fail("tls: certificate and key: " + sslError());

    auto peers = peers_;
    // The private server counts and sees each relayed connection as the
    // client it carries (the relay registers it before it connects), so the
    // per-peer cap, the lock-out and the audit see LAN clients one by one.
    Handler wrapped = [peers, handler = std::move(handler)](ResponseWriter& w, Request& r) {
      if (!peers->isClient(r.remoteAddr)) return httpError(w, "forbidden", 403);
      r.tls = true;
      handler(w, r);
    };
    ServerOptions inner = opts.http;
    inner.peerOf = [peers](const std::string& remote) { return peers->lookup(remote); };
    relayCap_ = opts.http.maxConnections ? opts.http.maxConnections : kRelayCap;
    perPeerCap_ = opts.http.maxPerPeer ? opts.http.maxPerPeer : 1;
    auto innerSrv = Server::start("127.0.0.1:0", std::move(wrapped), inner);
    if (!innerSrv) return util::fail(innerSrv.error());
    inner_ = std::move(*innerSrv);
    innerAddr_ = inner_->addr();

    auto fd = listenOn(addr);
    if (!fd) {
      inner_->stop();
      return util::fail(fd.error());
    }
    listenFd_ = *fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = sockAddrText(ss);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return util::fail(std::string("pipe: ") + std::strerror(errno));
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  std::string addr() const override { return addr_; }

  void stop() override {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    lk.unlock();
    if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);  // wakes every poll
    stopPipe_[1] = -1;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (inner_) inner_->stop();
    lk.lock();
    cv_.wait(lk, [&] { return relays_ == 0; });
    lk.unlock();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
    stopPipe_[0] = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    cv_.notify_all();
  }

  util::Status wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ && relays_ == 0; });
    return {};
  }

  size_t liveConnections() const override {
    std::lock_guard lk(mu_);
    return relays_;
  }

 private:
  TlsServerOptions opts_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<Server> inner_;
  std::string innerAddr_;
  std::string addr_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::shared_ptr<PeerMap> peers_ = std::make_shared<PeerMap>();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  size_t relays_ = 0;
  std::map<std::string, size_t> relaysByIP_;
  size_t relayCap_ = kRelayCap;
  size_t perPeerCap_ = 128;

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::string peer = sockAddrText(ss);
      std::string ip = hostOf(peer);
      {
        // One client cannot take the relays every other client needs.
        std::lock_guard lk(mu_);
        if (stopped_ || relays_ >= relayCap_ || relaysByIP_[ip] >= perPeerCap_) {
          if (relaysByIP_[ip] == 0) relaysByIP_.erase(ip);
          ::close(fd);
          continue;
        }
        relays_++;
        relaysByIP_[ip]++;
      }
      std::thread([this, fd, peer, ip] {
        try {
          relay(fd, peer);
        } catch (const std::exception& e) {
          util::logf("tls: connection from %s: %s", peer.c_str(), e.what());
        } catch (...) {
        }
        ::close(fd);
        std::lock_guard lk(mu_);
        relays_--;
        if (--relaysByIP_[ip] == 0) relaysByIP_.erase(ip);
        cv_.notify_all();
      }).detach();
    }
  }

  // Waits for `events` on `fd` (and the stop pipe) until `deadlineMs` (-1:
  // none). False on stop or time-out.
  bool waitFd(int fd, short events, int timeoutMs) {
    pollfd p[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && !p[1].revents;
    }
  }

  // Connects to the private server from a port registered for `peer`
  // first, so the server knows the client from its very accept.
  int dialInner(std::string& local, const std::string& peer) {
    size_t colon = innerAddr_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)std::stoi(innerAddr_.substr(colon + 1)));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      return -1;
    }
    local = sockAddrText(ss);
    peers_->add(local, peer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      peers_->remove(local);
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  void relay(int fd, const std::string& peer) {
    // A peer that vanished mid-write must not kill the process.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
    if (!ssl) return;
    SSL_set_fd(ssl.get(), fd);
    auto deadline = std::chrono::steady_clock::now() + opts_.handshakeTimeout;
    for (;;) {
      int rc = SSL_accept(ssl.get());
      if (rc == 1) break;
      int err = SSL_get_error(ssl.get(), rc);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (!waitFd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, (int)left.count())) return;
    }

    std::string local;
    int inner = dialInner(local, peer);
    if (inner < 0) return;
    pump(ssl.get(), fd, inner);
    peers_->remove(local);
    ::close(inner);
  }

  // Moves bytes both ways until either side ends or the server stops.
  void pump(SSL* ssl, int fd, int inner) {
    constexpr size_t kCap = 64 * 1024;
    std::string toInner, toClient;
    size_t pendingWrite = 0;  // length of an SSL_write to repeat as it was
    bool clientEOF = false, innerEOF = false, innerShut = false;
    char buf[16384];
    for (;;) {
      bool progress = false;
      bool sslWantRead = false, sslWantWrite = false, innerWantWrite = false;

      if (!clientEOF && toInner.size() < kCap) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          toInner.append(buf, (size_t)n);
          progress = true;
        } else {
          int err = SSL_get_error(ssl, n);
          ERR_clear_error();
          if (err == SSL_ERROR_WANT_READ) sslWantRead = true;
          else if (err == SSL_ERROR_WANT_WRITE) sslWantWrite = true;
          else clientEOF = true;
        }
      }
      if (!toInner.empty()) {
        ssize_t n = ::send(inner, toInner.data(), toInner.size(), MSG_NOSIGNAL);
        if (n > 0) {
          toInner.erase(0, (size_t)n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          innerWantWrite = true;
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
      if (clientEOF && toInner.empty() && !innerShut) {
        ::shutdown(inner, SHUT_WR);
        innerShut = true;
      }
      if (!innerEOF && toClient.size() < kCap) {
        ssize_t n = ::recv(inner, buf, sizeof buf, 0);
        if (n > 0) {
          toClient.append(buf, (size_t)n);
          progress = true;
        } else if (n == 0) {
          innerEOF = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          innerEOF = true;
        }
      }
      if (!toClient.empty()) {
        size_t len = pendingWrite ? pendingWrite : std::min(toClient.size(), sizeof buf);
        int n = SSL_write(ssl, toClient.data(), (int)len);
        if (n > 0) {
          toClient.erase(0, (size_t)n);
          pendingWrite = 0;
          progress = true;
        } else {
          int err = SSL_get_error(ssl, n);
          ERR_clear_error();
          pendingWrite = len;
          if (err == SSL_ERROR_WANT_WRITE) sslWantWrite = true;
          else if (err == SSL_ERROR_WANT_READ) sslWantRead = true;
          else return;  // the client is gone
        }
      }
      if (innerEOF && toClient.empty()) {
        SSL_shutdown(ssl);
        return;
      }
      if (clientEOF && innerShut && innerEOF) return;
      if (progress) continue;

      pollfd p[3] = {{fd, 0, 0}, {inner, 0, 0}, {stopPipe_[0], POLLIN, 0}};
      if (sslWantRead) p[0].events |= POLLIN;
      if (sslWantWrite) p[0].events |= POLLOUT;
      if (!innerEOF && toClient.size() < kCap) p[1].events |= POLLIN;
      if (innerWantWrite) p[1].events |= POLLOUT;
      int n = ::poll(p, 3, -1);
      if (n < 0 && errno != EINTR) return;
      if (p[2].revents) return;
    }
  }
};

}  // namespace

util::Result<std::unique_ptr<Server>> startTLS(const std::string& addr, const std::string& certPEM,
                                               const std::string& keyPEM, Handler handler, TlsServerOptions opts) {
  auto s = std::make_unique<TlsServer>();
  if (auto st = s->init(addr, certPEM, keyPEM, std::move(handler), opts); !st) return util::fail(st.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace net
