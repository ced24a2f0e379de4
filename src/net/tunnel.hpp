#pragma once
// Internal to src/net: a client connection taken over from the server (a
// plain socket or a TLS stream) joined to a backend socket on one pool
// loop: bytes flow both ways until either side ends, with no thread of
// their own. When one side stops sending, the other side's sending half is
// shut; when both have, or a write fails, both close.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>

#include "net/http_conn_io.hpp"

namespace net::detail {

template <class A>
class Tunnel : public std::enable_shared_from_this<Tunnel<A>> {
 public:
  // `release`: lets the server forget the client's connection (called once
  // the tunnel is over).
  Tunnel(A a, tcp::socket b, std::function<void()> release)
      : a_(std::move(a)), b_(std::move(b)), release_(std::move(release)) {}
  ~Tunnel() {
    beast::error_code ec;
    lowestOf(a_).close(ec);
    b_.close(ec);
    if (release_) release_();
  }

  // `toB`: bytes the client sent ahead, for the backend first; `toA`: the
  // backend's answer and what came with it, for the client first.
  void start(std::string toB, std::string toA) {
    auto self = this->shared_from_this();
    asio::post(b_.get_executor(), [self, toB = std::move(toB), toA = std::move(toA)]() mutable {
      self->sendFirst(self->b_, std::move(toB), [self, toA = std::move(toA)]() mutable {
        self->sendFirst(self->a_, std::move(toA), [self] { self->pumpBoth(); });
      });
    });
  }

 private:
  template <class To, class Then>
  void sendFirst(To& to, std::string bytes, Then then) {
    if (bytes.empty()) return then();
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(
        to, asio::buffer(*data),
        [self = this->shared_from_this(), data, then = std::move(then)](const beast::error_code& ec, size_t) mutable {
          if (ec) return self->closeBoth();
          then();
        });
  }

  void pumpBoth() {
    pump(a_, b_, 0);
    pump(b_, a_, 1);
  }

  // Direction 0: client (a) to backend (b); 1: the other way.
  template <class From, class To>
  void pump(From& from, To& to, int d) {
    from.async_read_some(asio::buffer(bufs_[d]),
                         [self = this->shared_from_this(), &from, &to, d](const beast::error_code& ec, size_t n) {
                           if (ec) {
                             beast::error_code ig;
                             lowestOf(to).shutdown(tcp::socket::shutdown_send, ig);
                             lowestOf(from).shutdown(tcp::socket::shutdown_receive, ig);
                             return;  // the other direction may still run; the last owner closes
                           }
                           asio::async_write(to, asio::buffer(self->bufs_[d].data(), n),
                                             [self, &from, &to, d](const beast::error_code& e, size_t) {
                                               if (e) return self->closeBoth();
                                               self->pump(from, to, d);
                                             });
                         });
  }

  void closeBoth() {
    beast::error_code ec;
    lowestOf(a_).shutdown(tcp::socket::shutdown_both, ec);
    b_.shutdown(tcp::socket::shutdown_both, ec);
    lowestOf(a_).cancel(ec);
    b_.cancel(ec);
  }

  A a_;
  tcp::socket b_;
  std::array<std::array<char, 16 * 1024>, 2> bufs_;
  std::function<void()> release_;
};

}  // namespace net::detail
