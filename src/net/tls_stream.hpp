#pragma once
// Internal to src/net: the TLS stream the LAN listener's connections run on
// (a class of its own so plain code can name it without the TLS headers).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace net::detail {

class TlsStream : public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
 public:
  using stream::stream;
};

}  // namespace net::detail
