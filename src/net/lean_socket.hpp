#pragma once
// Internal to src/net: the TCP socket of a WebSocket served on a pool loop,
// whose reads are queued on the loop's reactor as lean_read.hpp does them.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <utility>

#include "net/lean_read.hpp"

namespace net::detail {

class LeanSocket : public boost::asio::ip::tcp::socket {
 public:
  using Base = boost::asio::ip::tcp::socket;
  explicit LeanSocket(Base&& s) : Base(std::move(s)) {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          startLeanRead(boost::asio::query(get_executor(), boost::asio::execution::context), native_handle(),
                        impl_.get_implementation().reactor_data_, true, LeanBuffers::of(b), std::move(handler));
        },
        token, buffers);
  }
};

// The closing handshake's end of the connection, as for the socket it is.
inline void teardown(boost::beast::role_type role, LeanSocket& s, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, static_cast<LeanSocket::Base&>(s), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, LeanSocket& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, static_cast<LeanSocket::Base&>(s), std::forward<Handler>(handler));
}

}  // namespace net::detail
