#pragma once
// Internal to src/net: sockets whose descriptors are close-on-exec from the
// moment they exist. Asio opens and accepts without SOCK_CLOEXEC, so a child
// started by another thread in between (a probe, git, a credential helper)
// could inherit a listener or a client's connection and keep the port bound
// or the connection open after the agent let go of it. Every socket of ours
// is therefore made here and handed to Asio already open.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <iterator>
#include <utility>

namespace net::detail {

inline boost::system::error_code lastSocketError() {
  return boost::system::error_code(errno, boost::asio::error::get_system_category());
}

// Opens `s` (a socket or an acceptor, closed) for `protocol`, non-blocking and
// close-on-exec.
template <class Socket>
void openCloexec(Socket& s, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = lastSocketError();
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Takes the next pending connection of a non-blocking listening descriptor,
// non-blocking and close-on-exec; -1 with errno set when there is none
// (EAGAIN) or the accept failed.
inline int acceptCloexec(int listenFd) {
  int fd;
  do fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Connects `s` to the first of `eps` that accepts, as Asio's range connect
// does, each attempt on a socket opened by openCloexec. `h(ec, endpoint)`.
// Closing `s` meanwhile ends the attempts with operation_aborted.
template <class Handler>
void asyncConnectCloexec(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::resolver::results_type eps,
                         Handler&& h) {
  using tcp = boost::asio::ip::tcp;
  struct Attempt {
    static void next(tcp::socket& s, tcp::resolver::results_type eps, tcp::resolver::results_type::const_iterator it,
                     boost::system::error_code last, std::decay_t<Handler> h) {
      for (; it != eps.end(); ++it) {
        boost::system::error_code ec;
        s.close(ec);
        openCloexec(s, it->endpoint().protocol(), ec);
        if (ec) {
          last = ec;
          continue;
        }
        s.async_connect(it->endpoint(), [&s, eps, it, h = std::move(h)](const boost::system::error_code& e) mutable {
          if (!e) return h(e, it->endpoint());
          if (!s.is_open()) return h(boost::asio::error::operation_aborted, tcp::endpoint());
          next(s, eps, std::next(it), e, std::move(h));
        });
        return;
      }
      // Never from the initiating call: callers may hold locks or state
      // that a completion would need.
      boost::system::error_code ec = last ? last : boost::system::error_code(boost::asio::error::not_found);
      boost::asio::post(s.get_executor(), [h = std::move(h), ec]() mutable { h(ec, tcp::endpoint()); });
    }
  };
  auto first = eps.begin();
  Attempt::next(s, std::move(eps), first, {}, std::forward<Handler>(h));
}

}  // namespace net::detail
