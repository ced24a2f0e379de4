#pragma once
// Internal to src/net: name resolution for the clients and the proxy.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "util/strings.hpp"

namespace net {

// Resolves `host`:`port` as the resolver's async_resolve does, except that a
// numeric address with a numeric port (the durable host, a loopback peer)
// completes at once without asking the system. Asio resolves on a thread of
// its own for each context that resolves, and a request or proxied
// connection runs on a context of its own: without this, each one started
// and joined a thread.
template <class Handler>
void resolveThen(boost::asio::ip::tcp::resolver& resolver, const std::string& host, const std::string& port,
                 Handler&& h) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ec;
  std::string bare =
      host.size() > 1 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto addr = boost::asio::ip::make_address(bare, ec);
  auto p = util::parseInt(port);
  if (!ec && p && *p > 0 && *p <= 65535) {
    auto results = tcp::resolver::results_type::create(tcp::endpoint(addr, uint16_t(*p)), host, port);
    boost::asio::post(resolver.get_executor(),
                      [h = std::forward<Handler>(h), results]() mutable { h(boost::system::error_code(), results); });
    return;
  }
  resolver.async_resolve(host, port, std::forward<Handler>(h));
}

}  // namespace net
