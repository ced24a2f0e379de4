#include "net/server.hpp"

namespace net {
util::Result<std::unique_ptr<Server>> Server::start(const std::string& addr, Handler handler, ServerOptions opts) {
  return util::fail("http server: not available yet");
}
util::Status listenAndServe(const std::string& addr, Handler handler, ServerOptions opts) {
  auto s = Server::start(addr, std::move(handler), opts);
  if (!s) return util::fail(s.error());
  return (*s)->wait();
}
}  // namespace net
